#include "shell/TMqttService.h"

#include "foundation/DailyLog.h"

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QThread>
#include <QTimer>

namespace ktv {

namespace {

constexpr int kSubscribeDelayMs = 1500;
constexpr int kWatchdogMs = 15000;

} // namespace

TMqttService::TMqttService(TerminalContext &context, LoginHost &host, QObject *parent)
    : QObject(parent), m_context(context), m_client(&context.mqtt), m_host(host)
{
    TimerMqttKeepAlive = new QTimer(this);
    TimerMqttKeepAlive->setInterval(kWatchdogMs);
    connect(TimerMqttKeepAlive, &QTimer::timeout, this, [this] { TimerMqttKeepAliveTimer(); });
    m_context.mqtt.OnMsg = [this](const std::string &topic, const std::string &payload, TMQTTQOSType, bool) {
        MQTTClientMsg(topic, payload);
    };
    m_context.mqtt.OnOffline = [this](bool) { MQTTClientOffline(); };
    m_context.mqtt.OnOnline = [this] { MQTTClientOnline(); };
}

TMqttService::~TMqttService()
{
    if (m_client) {
        m_client->OnMsg = nullptr;
        m_client->OnOffline = nullptr;
        m_client->OnOnline = nullptr;
    }
}

void TMqttService::bindMqttService(const std::string &mqttHost)
{
    TMQTTClient &client = m_context.mqtt;
    // Configured once per run: a later login keeps the session and its
    // subscriptions, and only refreshes them.
    if (!client.Host().empty())
        return;
    const TSysset &sysset = m_context.sysset;
    client.SetClientID(m_flavour.clientIdPrefix + sysset.CurrentID + "_" + sysset.deviceMac + "_" + TSysset::getGUID());
    client.SetClean(false);
    client.SetKeepAlive(10);
    client.SetMaxRetries(8);
    client.SetRetryTime(60);
    client.SetPort(m_context.deployment.mqttPort);
    client.SetHost(mqttHost.empty() ? m_context.deployment.mqttHost : mqttHost);
    client.Activate(true);
    TimerMqttKeepAlive->start();
    client.SetAutoSubscribe(true);
}

void TMqttService::stopMqttService()
{
    TimerMqttKeepAlive->stop();
    if (m_client)
        m_client->Activate(false);
}

void TMqttService::linkRecord(const char *exception)
{
    nlohmann::ordered_json record;
    record["Exception"] = exception;
    m_context.debug.PushAlwaysRequest("3" + record.dump());
}

void TMqttService::MQTTClientOffline()
{
    // One line per outage, so the operator can line up a late ticket with
    // the time the push link was away.
    const bool lost = !bMqttOffline;
    if (lost)
        Log("推送连接断开(mqtt掉线)");
    if (m_flavour.recordLinkChanges)
        linkRecord("mqtt掉线了");
    bMqttOffline = true;
    if (lost)
        emit pushLinkLost();
}

void TMqttService::MQTTClientOnline()
{
    // The first connection of a run comes right after the login, whose
    // token is fresh; only a link that was lost may have outlived it.
    if (!bMqttOffline)
        return;
    Log("推送连接恢复(mqtt在线)");
    if (m_flavour.recordLinkChanges)
        linkRecord("mqtt在线了");
    bMqttOffline = false;
    emit pushLinkBack();
    if (m_reconnectHandler)
        m_reconnectHandler();
}

void TMqttService::TimerMqttKeepAliveTimer()
{
    TimerMqttKeepAlive->stop();
    TMQTTClient &client = m_context.mqtt;
    if (!client.Online()) {
        linkRecord(m_flavour.restartRecord.c_str());
        client.Activate(false);
        client.Activate(true);
    }
    if (!m_host.exiting())
        TimerMqttKeepAlive->start();
}

void TMqttService::subscribeTopic(const std::string &topic)
{
    if (topic.empty())
        return;
    // Always posted, also from other threads: a sender never waits for the
    // main thread, so a worker can never hold up the close sequence that is
    // waiting for it.
    QMetaObject::invokeMethod(this, "subScript", Qt::QueuedConnection, Q_ARG(QString, QString::fromStdString(topic)));
}

void TMqttService::subScript(const QString &topic)
{
    const std::string t = topic.toStdString();
    if (!m_context.mqtt.Subscribe(t, qtAT_LEAST_ONCE))
        Log("订阅主题失败:" + t);
}

void TMqttService::armOnce(QTimer *&timer, std::function<void()> work)
{
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(kSubscribeDelayMs);
    }
    timer->disconnect();
    connect(timer, &QTimer::timeout, this, std::move(work));
    timer->start();
}

void TMqttService::prepareTopics(const TopicPlan &plan)
{
    const std::string &id = plan.venueId;
    if (plan.printWorkers) {
        printTopic = "/print/" + id;
        summaryTopic = "/print/summary/" + id;
        transferTopic = "/transfer/" + id;
        armOnce(TimerSubscriptPrint, [this] {
            subScript(QString::fromStdString(printTopic));
            subScript(QString::fromStdString(summaryTopic));
            subScript(QString::fromStdString(transferTopic));
        });
    }
    if (plan.master) {
        settleTopic = "/settle/" + id;
        dianGeTopic = "/control/" + id;
        armOnce(TimerSubscriptSettle, [this] {
            subScript(QString::fromStdString(settleTopic));
            subScript(QString::fromStdString(dianGeTopic));
        });
    }
    const std::string &type = plan.deviceType;
    if (type == "1" || type == "4" || type == "2") {
        roomTopic = "/room/" + id;
        armOnce(TimerSubscriptRoom, [this] { subScript(QString::fromStdString(roomTopic)); });
    }
    if (type == "1" || type == "4" || type == "2" || type == "9") {
        msgTopic = "/msg/" + id;
        armOnce(TimerSubscriptMsg, [this] { subScript(QString::fromStdString(msgTopic)); });
    }
}

void TMqttService::setRegistrationWindow(QDialog *window)
{
    m_registration = window;
}

void TMqttService::setMessageHandler(std::function<void(const std::string &, const std::string &)> handler)
{
    m_handler = std::move(handler);
}

void TMqttService::setReconnectHandler(std::function<void()> handler)
{
    m_reconnectHandler = std::move(handler);
}

void TMqttService::MQTTClientMsg(const std::string &topic, const std::string &payload)
{
    if (m_host.exiting())
        return;
    if (topic.find("/device/") != std::string::npos) {
        // Only the window the PC shows now may be closed: a late message for
        // an earlier registration finds no window and does nothing.
        QDialog *window = m_registration.data();
        if (window && window->isVisible() && window->isActiveWindow())
            window->done(QDialog::Accepted);
        return;
    }
    if (m_handler)
        m_handler(topic, payload);
}

} // namespace ktv
