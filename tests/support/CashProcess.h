#pragma once
// The terminal `cash` as a real process, for end-to-end tests. Each fixture
// is a program folder of its own in a temporary folder: a copy of the built
// program, its loading animation and deployment.json (the committed one with
// this test's cloud and broker ports, MAC, instance suffix and unattended
// message boxes, which come out on stdout as "msgbox <type> <text>"),
// optionally the updater and a Sysconf.ini. It runs offscreen, with the
// browser's sandbox off when the tests run as root.
//
//   CashProcess cash({.cloudPort = cloud.port(), .mqttPort = broker.port(),
//                     .mac = "02:4B:54:56:00:01"});
//   ASSERT_TRUE(cash.start()) << cash.lastError();
//   ASSERT_TRUE(cash.process().waitForLine("page loaded", 60s));
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ktv::test {

class CashProcess {
public:
    struct Options {
        int cloudPort = 0;
        int mqttPort = 1883;
        std::string mac;
        // Empty: a suffix unique to this fixture, so tests never meet
        // another terminal's single-instance guard.
        std::string instanceSuffix;
        // Put the demo world's updater into the folder before the start.
        bool withUpdater = true;
        // Sysconf.ini in UTF-8 (written in the ANSI code page); nothing:
        // no file.
        std::optional<std::string> sysconf;
        // The LAN side. deviceIp: the address the terminal reports and
        // sends its datagrams from ("": the adapter's). The ports default to
        // free ones of this fixture, so a test's terminal never meets
        // another run's services; terminals that must hear each other are
        // given the same lanUdpPort.
        std::string deviceIp;
        int lanUdpPort = 0;
        int lanHttpPort = 0;
        std::string broadcastAddress = "127.255.255.255";
        // Further deployment values (replace the committed ones).
        nlohmann::ordered_json deployment = nlohmann::ordered_json::object();
        // Further environment of the program, "NAME=value" each (a plugin's
        // settings, for example).
        std::vector<std::string> environment;
        // The program in bin/ to run: the terminal, or "shixuqi" (the
        // sequencer agent, which takes the same folder and settings).
        std::string program = "cash";
        // The program folder read-only to the program, as an installed one
        // is: as root a read-only bind mount in a mount namespace of the
        // program's own (root writes anywhere else), otherwise mode 0555.
        bool readOnlyFolder = false;
    };

    explicit CashProcess(Options options);
    ~CashProcess();

    // Prepares the folder on the first call and starts the program.
    [[nodiscard]] bool start();
    // SIGTERM (the terminal's orderly exit), then SIGKILL after the grace.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
    // SIGKILL, as a power cut would: nothing is saved. start() runs the
    // program again in the same folder.
    void kill() { m_process.kill(); }
    // Waits for the program to end by itself; its exit code, nothing on
    // timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    ChildProcess &process() { return m_process; }
    const std::string &lastError() const { return m_error; }
    const std::filesystem::path &folder() const { return m_dir.path(); }
    const std::string &instanceSuffix() const { return m_options.instanceSuffix; }
    const std::string &mac() const { return m_options.mac; }
    int lanUdpPort() const { return m_options.lanUdpPort; }
    int lanHttpPort() const { return m_options.lanHttpPort; }
    // Today's daily log of the program (UTF-8).
    std::string dailyLog() const;
    std::string stderrText() const;

private:
    bool prepare();

    Options m_options;
    TempDir m_dir;
    ChildProcess m_process;
    bool m_prepared = false;
    std::string m_error;
};

// The sequencer agent `shixuqi` in a program folder of its own, as above.
class AgentProcess : public CashProcess {
public:
    explicit AgentProcess(Options options) : CashProcess(asAgent(std::move(options))) {}

private:
    static Options asAgent(Options options)
    {
        options.program = "shixuqi";
        return options;
    }
};

} // namespace ktv::test
