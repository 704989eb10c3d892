#pragma once
// TfrmScanRegDevice: the registration window of a PC the cloud does not know.
// It shows a QR code a phone scans to register the PC to a venue, asks the
// LAN for a venue once it is shown and active and every 5000 ms, and
// subscribes its own "/device/" topic 1500 ms after opening; a message on that topic (or a LAN registration)
// closes it with OK and the login runs again. "关闭" closes it with "no".
//
// Main thread only. Building it blocks for the "/oauth/miniQR" call.

#include "shell/TerminalContext.h"

#include <QDialog>
#include <QImage>

#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QTimer;

namespace ktv {

// Registration QR text (getWxPubNumUrl with its route): the "/oauth/miniQR"
// "url" when the cloud gives one, else the WeChat authorisation address of
// the deployment with "%23/" + route, the state and the fixed tail.
std::string getWxPubNumUrl(TerminalContext &context, const std::string &route, const std::string &state,
                           const std::string &topic, const std::string &flag = "0");

class TfrmScanRegDevice : public QDialog {
    Q_OBJECT
public:
    // subscribe: how the window's topic is subscribed (the push service);
    // lanRequest: the LAN registration request (may be empty); flag: the
    // registering program's flag in the QR state ("0" the terminal, "12"
    // the sequencer agent).
    TfrmScanRegDevice(TerminalContext &context, std::function<void(const std::string &)> subscribe,
                      std::function<void()> lanRequest, QWidget *parent = nullptr, const std::string &flag = "0");
    ~TfrmScanRegDevice() override;

    // "/device/" + GUID.
    const std::string &topic() const { return m_topic; }
    const std::string &qrText() const { return m_qrText; }
    // The QR code as shown (before stretching).
    const QImage &qrImage() const { return m_qrImage; }
    QPushButton *closeButton() const { return m_close; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void TimerBroadTimer();
    void TimerSubscriptScanRegTimer();

    TerminalContext &m_context;
    std::function<void(const std::string &)> m_subscribe;
    std::function<void()> m_lanRequest;
    std::string m_topic;
    std::string m_qrText;
    QImage m_qrImage;
    QLabel *m_picture = nullptr;
    QPushButton *m_close = nullptr;
    QTimer *TimerBroad = nullptr;
    QTimer *TimerSubscriptScanReg = nullptr;
    bool m_firstRequestSent = false;
};

} // namespace ktv
