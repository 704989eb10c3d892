/*
 * Maps Windows message box type flags onto a QMessageBox and the pressed Qt button back to its
 * Windows id. buttonsOf, iconOf and defaultIndex each decode their own bits of the type, and every
 * path through show returns an id from the same buttonsOf list. Before any box is built, show
 * checks the process-wide answer hook, kept behind a mutex, and then the per-object unattended
 * switch.
 */
#include "shell/window/TMsgboxDialog.h"

#include <QMessageBox>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace ktv {

namespace {

// Windows message box flags and button ids beyond those of Msgbox.h.
constexpr int kButtonsMask = 0x0F;
constexpr int kIconMask = 0xF0;
// These bits, shifted right by eight, give the zero-based index of the default button.
constexpr int kDefaultMask = 0xF00;
constexpr int MB_OKCANCEL = 1;
constexpr int MB_ABORTRETRYIGNORE = 2;
constexpr int MB_YESNOCANCEL = 3;
constexpr int MB_RETRYCANCEL = 5;
constexpr int MB_ICONHAND = 0x10;
constexpr int MB_ICONQUESTION = 0x20;
constexpr int MB_ICONEXCLAMATION = 0x30;
constexpr int MB_ICONASTERISK = 0x40;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;

struct ButtonId {
    QMessageBox::StandardButton button;
    int id;
};

// The buttons of a box type, in the order Windows shows them.
std::vector<ButtonId> buttonsOf(int type)
{
    switch (type & kButtonsMask) {
    case MB_OKCANCEL:
        return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL:
        return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO:
        return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL:
        return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default:
        return {{QMessageBox::Ok, IDOK}};
    }
}

QMessageBox::Icon iconOf(int type)
{
    // Icon bits win. The exact types are compared only when no icon bit is set, so MB_YESNO with
    // default-button bits added matches neither type and gets no icon.
    switch (type & kIconMask) {
    case MB_ICONHAND:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONASTERISK:
        return QMessageBox::Information;
    default:
        break;
    }
    // The two types the program uses carry their icon without a flag.
    if (type == MB_OK)
        return QMessageBox::Information;
    if (type == MB_YESNO)
        return QMessageBox::Question;
    return QMessageBox::NoIcon;
}

std::size_t defaultIndex(int type, std::size_t count)
{
    // MB_YESNOCANCEL with 0x200 gives index 2, Cancel. With 0x300, index 3 is out of range for
    // three buttons and falls back to 0, Yes.
    const std::size_t wanted = static_cast<std::size_t>((type & kDefaultMask) >> 8);
    return wanted < count ? wanted : 0;
}

std::mutex g_hookLock;
TMsgboxDialog::AnswerHook g_hook;

TMsgboxDialog::AnswerHook currentHook()
{
    std::lock_guard lock(g_hookLock);
    // The hook is copied under the lock and called by show after the lock is released, so a hook
    // may itself call setAnswerHook without deadlocking on the non-recursive mutex.
    return g_hook;
}

} // namespace

TMsgboxDialog::TMsgboxDialog(QWidget *parent, bool unattended) : m_parent(parent), m_unattended(unattended)
{
}

void TMsgboxDialog::setAnswerHook(AnswerHook hook)
{
    std::lock_guard lock(g_hookLock);
    g_hook = std::move(hook);
}

int TMsgboxDialog::defaultAnswer(int pintType)
{
    const auto buttons = buttonsOf(pintType);
    // Uses the same list and index as show, so the unattended answer is the button a person would
    // get by pressing Enter.
    return buttons[defaultIndex(pintType, buttons.size())].id;
}

int TMsgboxDialog::Msgbox(const std::string &pstrInfo, int pintType)
{
    // Msgbox always uses the fixed caption kMsgboxCaption; only MessageBox lets the caller choose
    // one.
    return show(pstrInfo, kMsgboxCaption, pintType);
}

int TMsgboxDialog::MessageBox(const std::string &text, const std::string &caption, int flags)
{
    return show(text, caption, flags);
}

int TMsgboxDialog::show(const std::string &pstrInfo, const std::string &caption, int pintType)
{
    if (const AnswerHook hook = currentHook())
        return hook(pstrInfo, pintType);
    if (m_unattended) {
        // One line per box, whatever the text holds, so a reader can take
        // the stream line by line.
        std::string oneLine = pstrInfo;
        for (char &c : oneLine)
            if (c == '\n' || c == '\r')
                c = ' ';
        std::printf("msgbox %d %s\n", pintType, oneLine.c_str());
        // Flushed at once so a process reading the pipe sees each box before the program goes on.
        std::fflush(stdout);
        return defaultAnswer(pintType);
    }

    // m_parent is a QPointer, so a parent deleted since setParent reads as null and the box is
    // shown without a parent.
    QMessageBox box(m_parent.data());
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(pstrInfo));
    box.setIcon(iconOf(pintType));
    const auto buttons = buttonsOf(pintType);
    QMessageBox::StandardButtons set;
    for (const ButtonId &b : buttons)
        set |= b.button;
    box.setStandardButtons(set);
    box.setDefaultButton(buttons[defaultIndex(pintType, buttons.size())].button);
    // exec returns the pressed StandardButton value, which the loop below turns back into its
    // Windows id.
    const int pressed = box.exec();
    for (const ButtonId &b : buttons)
        if (pressed == b.button)
            return b.id;
    // Escape or the title bar's close without a cancel button.
    return buttons.front().id;
}

} // namespace ktv
