#pragma once
// The terminal's standard message box: a QMessageBox, application-modal,
// caption "系统提示", the text, and the buttons and icon the Windows box
// type asks for (MB_OK: OK with the information icon; MB_YESNO: Yes and No
// with the question icon; any other value is read as Windows message box
// flags: buttons in the low four bits, icon in the next four). Returns the
// Windows id of the button pressed (IDOK, IDYES, IDNO ...); closing the box
// with Escape or the title bar counts as its cancel button when it has one,
// else as its only or first button.
//
// Two ways not to show the box, both for runs without a person in front:
// - the process-wide answer hook (tests in the same process install a
//   function that receives the text and type and returns the button);
// - the unattended switch (the deployment setting
//   "unattendedMsgbox"): the box is written to stdout as
//   "msgbox <type> <text>" and answered with its default button (OK, Yes).
// The hook wins over the switch. Main thread only.

#include "foundation/Msgbox.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

namespace ktv {

class TMsgboxDialog final : public IMsgbox {
public:
    using AnswerHook = std::function<int(const std::string &text, int type)>;

    // `parent` centres the box; it may be null.
    explicit TMsgboxDialog(QWidget *parent = nullptr, bool unattended = false);

    int Msgbox(const std::string &pstrInfo, int pintType) override;
    // The hook and the unattended switch see it like Msgbox (text, flags).
    int MessageBox(const std::string &text, const std::string &caption, int flags) override;

    void setParent(QWidget *parent) { m_parent = parent; }
    void setUnattended(bool unattended) { m_unattended = unattended; }

    // Install (or, with an empty function, remove) the answer hook.
    static void setAnswerHook(AnswerHook hook);

    // The default button's id for a box type (what the unattended switch
    // answers).
    static int defaultAnswer(int pintType);

private:
    int show(const std::string &text, const std::string &caption, int type);

    QPointer<QWidget> m_parent;
    bool m_unattended = false;
};

} // namespace ktv
