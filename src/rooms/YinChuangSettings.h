#pragma once
// What the YinChuang link is set up with: where it binds and sends, the
// access code it starts with and the suffix the learned code is derived
// with, the cloud addresses, and how it reports. Plain values; the ports are
// the YinChuang system's and only tests change them (every test takes its own
// loopback address and ports so parallel runs never meet).

#include "foundation/DeploymentSettings.h"
#include "foundation/TSysset.h"

#include <chrono>
#include <functional>
#include <string>

namespace ktv {

struct YinChuangPorts {
    int control = 7000;       // code requests and room-state reports
    int box = 7001;           // every command goes here first
    int boxAlt = 7003;        // ... and then here
    int food = 7600;          // drink orders from the YinChuang system
    int gongGuan = 7912;      // service calls from the YinChuang system
    int foodReply = 7011;     // where the answer to a drink order goes
    int gongGuanReply = 8231; // where the answer to a service call goes
};

struct YinChuangSettings {
    // The terminal's LAN address: every socket binds it (empty: every
    // address), so several terminals can share one machine.
    std::string localIp;
    // Where the code request goes (deployment broadcastAddress).
    std::string broadcastAddress;
    // Access code used until the system tells us one (deployment
    // yinChuangAccessCode) and the suffix the code is derived with
    // (yinChuangCodeSuffix). Never logged.
    std::string defaultAccessCode;
    std::string codeSuffix;
    // Cloud API base: confirmations and open log.
    std::string controlUrl;
    // Base of "/api/yinChuang" (the drink-interface address of Sysconf.ini,
    // else the cloud API base).
    std::string taskUrl;
    // Only the master terminal listens for drink orders and service calls.
    bool master = false;
    // Sysconf "显示日志": monitor lines go to monitorLine.
    bool showLog = false;
    YinChuangPorts ports;
    // Longest wait of an idle worker before it looks at its queue again.
    std::chrono::milliseconds idleWait{1000};
    // The open-log labels of the room-state reports carry "-新牌照" once the
    // song server switched to its second set of paths; empty: never.
    std::function<bool()> newErp;
    // The on-screen log line (the main window's log message); may be empty.
    // Called on worker and listener threads.
    std::function<void(const std::string &)> monitorLine;

    // The values a login gives: deviceIp, URL, sYinChuangFoodApiUrl and
    // sMasterDevice of the settings, the deployment's broadcast address and
    // codes. newErp and monitorLine are left to the caller.
    static YinChuangSettings fromLogin(const TSysset &sysset, const DeploymentSettings &deployment, bool showLog);
};

} // namespace ktv
