#include "shell/login/TfrmScanRegDevice.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "foundation/QrCode.h"

#include <nlohmann/json.hpp>

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

constexpr int kQrPixels = 330;
constexpr int kLanRequestMs = 5000;
constexpr int kSubscribeDelayMs = 1500;

} // namespace

std::string getWxPubNumUrl(TerminalContext &context, const std::string &route, const std::string &state,
                           const std::string &topic, const std::string &flag)
{
    const TSysset &sysset = context.sysset;
    json query = json::object();
    query["Topic"] = topic;
    query["Mac"] = sysset.deviceMac;
    query["IP"] = sysset.deviceIp;
    query["Flag"] = flag;
    json body = json::object();
    body["Path"] = "/pages/oauth/" + route + "/index";
    body["Query"] = std::move(query);
    const std::string reply = context.api.PostWebPage(sysset.URL + "/oauth/miniQR",
                                                      {body.dump(-1, ' ', false, json::error_handler_t::replace)});
    const std::string url = GetJsonValue(reply, "url");
    if (!url.empty())
        return url;
    // The cloud could not make a mini-program code: the phone registers
    // through the official account's authorisation page instead.
    return context.deployment.wechatAuthUrl + "%23/" + route + "&state=" + state +
           "&response_type=code&scope=snsapi_userinfo#wechat_redirect";
}

TfrmScanRegDevice::TfrmScanRegDevice(TerminalContext &context, std::function<void(const std::string &)> subscribe,
                                     std::function<void()> lanRequest, QWidget *parent, const std::string &flag)
    : QDialog(parent), m_context(context), m_subscribe(std::move(subscribe)), m_lanRequest(std::move(lanRequest))
{
    TSysset &sysset = m_context.sysset;
    setWindowTitle(QString::fromStdString("扫码注册设备(本机Mac:<" + sysset.deviceMac + ">)"));
    setModal(true);

    m_picture = new QLabel(this);
    m_picture->setFixedSize(kQrPixels, kQrPixels);
    m_picture->setScaledContents(true);
    m_close = new QPushButton(QStringLiteral("关闭"), this);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_picture, 0, Qt::AlignHCenter);
    layout->addWidget(m_close, 0, Qt::AlignHCenter);

    sysset.regFinish = false;
    TimerBroad = new QTimer(this);
    TimerBroad->setInterval(kLanRequestMs);
    connect(TimerBroad, &QTimer::timeout, this, [this] { TimerBroadTimer(); });
    // The first request waits for the window to be shown and active (see
    // changeEvent); the timer runs from now.
    TimerBroad->start();

    m_topic = "/device/" + TSysset::getGUID();
    const std::string state =
        "mac=" + sysset.deviceMac + ";ip=" + sysset.deviceIp + ";flag=" + flag + ";topic=" + m_topic + ";windowSkin=1";
    m_qrText = getWxPubNumUrl(m_context, "scanregdevice", state, m_topic, flag);
    if (auto image = qrCodeImage(m_qrText, kQrPixels)) {
        m_qrImage = *image;
        m_picture->setPixmap(QPixmap::fromImage(m_qrImage));
    } else {
        Log("注册二维码生成失败:" + image.error());
    }

    // The push session may still be connecting right after the login;
    // the subscription is kept and sent again on every connection anyway.
    TimerSubscriptScanReg = new QTimer(this);
    TimerSubscriptScanReg->setSingleShot(true);
    TimerSubscriptScanReg->setInterval(kSubscribeDelayMs);
    connect(TimerSubscriptScanReg, &QTimer::timeout, this, [this] { TimerSubscriptScanRegTimer(); });
    TimerSubscriptScanReg->start();
}

TfrmScanRegDevice::~TfrmScanRegDevice()
{
    TimerBroad->stop();
    TimerSubscriptScanReg->stop();
    m_context.sysset.regFinish = true;
}

void TfrmScanRegDevice::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // A LAN answer closes the window only while it is shown and active; on
    // a LAN a terminal answers within milliseconds, so a request sent before
    // the window is up would register the PC and leave the window open.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !m_firstRequestSent)
        TimerBroadTimer();
}

void TfrmScanRegDevice::TimerBroadTimer()
{
    m_firstRequestSent = true;
    if (m_lanRequest)
        m_lanRequest();
}

void TfrmScanRegDevice::TimerSubscriptScanRegTimer()
{
    if (m_subscribe)
        m_subscribe(m_topic);
}

} // namespace ktv
