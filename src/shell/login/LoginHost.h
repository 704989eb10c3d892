#pragma once
// What the device login needs from the main window. The main window
// (TfrmMain) implements it; tests implement it with a recorder. Every member
// is called on the main thread.

#include "foundation/Msgbox.h"

#include <functional>
#include <string>

class QWidget;

namespace ktv {

class LoginHost {
public:
    virtual ~LoginHost() = default;
    // The standard box, parented to the window.
    virtual IMsgbox &msgbox() = 0;
    // Orderly exit; repeated calls do nothing.
    virtual void doExitApp() = 0;
    // Run a script in the main frame of the page.
    virtual void runPageScript(const std::string &script) = 0;
    // A value for one of the page's window.android fields ("setCSID",
    // "setPrintSet" ...): set in the page now and kept for every page loaded
    // later. The value is the text itself, unquoted.
    virtual void pushPageValue(const std::string &setter, const std::string &value) = 0;
    // The window's part of loadUrl: load the address, stop the loading
    // animation, show the browser, open DevTools when Sysconf says so.
    virtual void showPage(const std::string &address) = 0;
    // Parent of the modal windows (registration, device type).
    virtual QWidget *dialogParent() = 0;
    // exitIng: doExitApp has run.
    virtual bool exiting() const = 0;
    // Nothing answered (the cloud is unreachable, or the PC has no
    // network): show the message with a countdown instead of ending, and
    // run `retry` when the countdown ends; the staff may end the program
    // from there instead. Nothing is retried once the exit has begun.
    virtual void waitForCloud(const std::string &message, std::function<void()> retry) = 0;
};

} // namespace ktv
