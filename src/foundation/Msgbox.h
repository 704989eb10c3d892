#pragma once
// The standard message box: application-modal, caption "系统提示", the given
// text. The window comes with the terminal shell; code that needs to ask the
// user takes an IMsgbox, so it runs in tests with a recording box.
//
// The type and button values are those of the Windows message box, because
// the pages and the callers compare against these numbers.

#include <string>

namespace ktv {

// Types: MB_OK shows OK with the information icon, MB_YESNO shows Yes and No
// with the question icon; any other value is passed on as the box's flags.
inline constexpr int MB_OK = 0;
inline constexpr int MB_YESNO = 4;
// Buttons pressed.
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
// Icons for MessageBox.
inline constexpr int MB_ICONERROR = 0x10;
inline constexpr int MB_ICONWARNING = 0x30;

inline constexpr const char *kMsgboxCaption = "系统提示";

class IMsgbox {
public:
    virtual ~IMsgbox() = default;
    // Show the text and wait for a button; returns the button pressed.
    // Main thread only.
    virtual int Msgbox(const std::string &pstrInfo, int pintType) = 0;
    // The same box under a caption of the caller's (device start-up
    // failures say "注意" or "错误"); `flags` are Windows message box flags.
    virtual int MessageBox(const std::string &text, const std::string &caption, int flags) = 0;
};

} // namespace ktv
