/*
 * Builds a modal window with one button per entry of kTypeButtons. Each button posts the PC's MAC
 * and its type code to "/system/device/update" and then closes the window with Accepted, whatever
 * the reply. A reply that is not JSON is shown as raw text; an "err" of "1" shows its "msg". The
 * "21" button is shown only when either web-login flag in the settings is "1".
 */
#include "shell/login/TfrmSelectDeviceType.h"

#include "foundation/JsonValue.h"

#include <nlohmann/json.hpp>

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace ktv {

using json = nlohmann::ordered_json;

namespace {

struct TypeButton {
    const char *caption;
    const char *type;
};
// The table order is the buttons' left-to-right order, and each code is the "GDL_Type" that is
// posted.
const TypeButton kTypeButtons[] = {
    {"咨客收银", "1"}, {"出品管理", "2"}, {"大厅落单", "4"}, {"化妆美发", "9"}, {"后台管理查询", "21"},
};

} // namespace

TfrmSelectDeviceType::TfrmSelectDeviceType(TerminalContext &context, IMsgbox &msgbox, QWidget *parent)
    : QDialog(parent), m_context(context), m_msgbox(msgbox)
{
    const TSysset &sysset = m_context.sysset;
    setWindowTitle(QString::fromStdString("选择设备类型(场所名称:<" + sysset.CurrentName + "> 本机Mac:<" +
                                          sysset.deviceMac + ">)"));
    setModal(true);
    auto *buttons = new QHBoxLayout;
    for (const TypeButton &b : kTypeButtons) {
        auto *button = new QPushButton(QString::fromUtf8(b.caption), this);
        button->setMinimumSize(140, 80);
        const std::string type = b.type;
        // The lambda keeps its own copy of the code, so each button posts its own type.
        connect(button, &QPushButton::clicked, this, [this, type] { chooseType(type); });
        buttons->addWidget(button);
        // Keeps the code and button pairs in table order; typeButton searches this list.
        m_buttons.emplace_back(type, button);
    }
    // The back-office query only where the venue keeps its query and stock
    // systems out of the web login.
    typeButton("21")->setVisible(sysset.sZongHeChaXunJinZhiWangYeDengLu == "1" ||
                                 sysset.sCangKuXiTongJinZhiWangYeDengLu == "1");
    m_close = new QPushButton(QStringLiteral("关闭"), this);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_close, 0, Qt::AlignHCenter);
}

// A linear search that returns null for a code not in kTypeButtons. Callers here dereference the
// result at once, so they must only pass codes from the table.
QPushButton *TfrmSelectDeviceType::typeButton(const std::string &type) const
{
    for (const auto &[code, button] : m_buttons)
        if (code == type)
            return button;
    return nullptr;
}

void TfrmSelectDeviceType::chooseType(const std::string &type)
{
    // One choice per window: a second press while the call runs would
    // change the type twice.
    for (const char *code : {"1", "2", "4"})
        typeButton(code)->setEnabled(false);
    const TSysset &sysset = m_context.sysset;
    json body = json::object();
    body["GDL_MacNo"] = sysset.deviceMac;
    body["GDL_Type"] = type;
    const std::string reply = m_context.api.PostWebPage(
        sysset.URL + "/system/device/update", {body.dump(-1, ' ', false, json::error_handler_t::replace)});
    const json result = parseJson(reply);
    // When the reply does not parse as JSON, the raw reply text is what gets shown.
    if (result.is_discarded())
        m_msgbox.Msgbox(reply, MB_OK);
    else if (GetJsonValue(result, "err") == "1")
        m_msgbox.Msgbox(GetJsonValue(result, "msg"), MB_OK);
    // The window is accepted even after a failure, so the login runs again and reads the device
    // type afresh.
    done(QDialog::Accepted);
}

} // namespace ktv
