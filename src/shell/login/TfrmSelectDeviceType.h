#pragma once
// TfrmSelectDeviceType: the device type window of a registered PC without a
// type. Each type button tells the cloud the chosen type
// ("/system/device/update") and closes the window with OK, whatever the
// reply (a failure is shown first); the login then runs again. "关闭"
// closes it with "no".
//
// Main thread only; a button press blocks for the cloud call.

#include "foundation/Msgbox.h"
#include "shell/TerminalContext.h"

#include <QDialog>

#include <string>
#include <vector>

class QPushButton;

namespace ktv {

class TfrmSelectDeviceType : public QDialog {
    Q_OBJECT
public:
    TfrmSelectDeviceType(TerminalContext &context, IMsgbox &msgbox, QWidget *parent = nullptr);

    // The button of a type code ("1", "2", "4", "9", "21"); null for others.
    QPushButton *typeButton(const std::string &type) const;
    QPushButton *closeButton() const { return m_close; }

private:
    void chooseType(const std::string &type);

    TerminalContext &m_context;
    IMsgbox &m_msgbox;
    std::vector<std::pair<std::string, QPushButton *>> m_buttons;
    QPushButton *m_close = nullptr;
};

} // namespace ktv
