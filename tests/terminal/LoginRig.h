#pragma once
// A terminal's login side as the main window assembles it, against the real
// replacement world (cloud, broker, printer simulators), with a host window
// that records what the login asks of it: page values, page addresses,
// message boxes and exits.

#include "foundation/DebugStore.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "mqtt/TMQTTClient.h"
#include "printing/DriverCanvas.h"
#include "shell/login/LoginHost.h"
#include "shell/TMqttService.h"
#include "shell/TerminalContext.h"
#include "terminal/TerminalLogin.h"
#include "terminal/TTerminalWorkers.h"

#include "support/CloudProcess.h"
#include "support/MosquittoBroker.h"
#include "support/PrinterSimProcess.h"
#include "support/RecordingMsgbox.h"
#include "support/TempDir.h"

#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ktv::test {

// The login's window, recorded.
class RecordingHost final : public LoginHost {
public:
    IMsgbox &msgbox() override { return box; }
    void doExitApp() override
    {
        if (exitIng)
            return;
        exitIng = true;
        ++exits;
    }
    void runPageScript(const std::string &script) override { scripts.push_back(script); }
    void pushPageValue(const std::string &setter, const std::string &value) override
    {
        values.emplace_back(setter, value);
    }
    void showPage(const std::string &address) override { pages.push_back(address); }
    QWidget *dialogParent() override { return &window; }
    bool exiting() const override { return exitIng; }
    void waitForCloud(const std::string &message, std::function<void()> retry) override
    {
        waits.push_back(message);
        this->retry = std::move(retry);
    }

    RecordingMsgbox box;
    // The messages of the waits for the cloud, in order, and the step the
    // last one would run again.
    std::vector<std::string> waits;
    std::function<void()> retry;
    std::vector<std::string> scripts;
    // (setter, value) pushed into the page's fields, in order.
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> pages;
    int exits = 0;
    bool exitIng = false;
    QWidget window;
};

// A driver printer that takes every document; counts what it was given.
class CountingCanvas final : public DriverCanvas {
public:
    explicit CountingCanvas(std::shared_ptr<std::atomic<int>> documents) : m_documents(std::move(documents)) {}
    tl::expected<void, std::string> selectPrinter(const std::string &) override { return {}; }
    tl::expected<void, std::string> setPaperLength(int) override { return {}; }
    tl::expected<void, std::string> beginDocument() override
    {
        m_open = true;
        return {};
    }
    tl::expected<void, std::string> endDocument() override
    {
        m_open = false;
        ++*m_documents;
        return {};
    }
    void abortDocument() override { m_open = false; }
    bool documentOpen() const override { return m_open; }
    int resolutionY() const override { return 203; }
    void setFont(const CanvasFont &) override {}
    int textWidth(const std::string &text) const override { return int(text.size()) * 12; }
    int textHeight(const std::string &) const override { return 24; }
    void drawText(const QRect &, int, const std::string &) override {}
    void drawImage(const QPoint &, const QImage &) override {}

private:
    std::shared_ptr<std::atomic<int>> m_documents;
    bool m_open = false;
};

// The replacement world shared by the tests of one executable: a broker, the
// cloud publishing on it, and printer simulators on the demo venue's two
// printer addresses (one port for both).
struct World {
    MosquittoBroker broker;
    std::unique_ptr<CloudProcess> cloud;
    std::unique_ptr<PrinterSimProcess> printerA;
    std::unique_ptr<PrinterSimProcess> printerB;
    std::string error;

    bool start();
    static World &instance();
};

// Tests against the world's cloud: what it received, and replies scripted
// for its next requests.
class WorldCloudTest : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override { ASSERT_TRUE(World::instance().start()) << World::instance().error; }
    CloudProcess &cloud() { return *World::instance().cloud; }

    // The requests the cloud recorded that match `query` (its /received filter).
    Json received(const std::string &query)
    {
        const auto reply = cloud().adminGet("/received?" + query);
        return reply.json.is_discarded() ? Json::array() : reply.json.value("data", Json::array());
    }
    std::int64_t lastReceivedId()
    {
        const Json all = received("");
        return all.empty() ? 0 : all.back().value("id", std::int64_t(0));
    }
    // The cloud answers the next request on `path` with `reply`.
    void scriptCloud(const std::string &path, const Json &reply)
    {
        auto r = cloud().admin("/script", {{"path", path}, {"replies", Json::array({reply})}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

// The local deployment pointed at the world's cloud and broker.
DeploymentSettings worldDeployment(const World &world);

// The demo venue's devices by type.
inline const char *const kCashierMac = "02:4B:54:56:00:01";
inline const char *const kProductionMac = "02:4B:54:56:00:02";
inline const char *const kHallMac = "02:4B:54:56:00:03";
inline const char *const kMakeupMac = "02:4B:54:56:00:09";
inline const char *const kBackOfficeMac = "02:4B:54:56:00:21";
inline const char *const kSetTopBoxMac = "02:4B:54:56:00:FF";

// A MAC the cloud has never seen.
std::string freshMac();

class LoginRig {
public:
    explicit LoginRig(const std::string &mac);
    ~LoginRig();

    World &world;
    TempDir dir;
    DeploymentSettings deployment;
    TSysset sysset;
    TDebugStore debug;
    HttpApi api;
    TMQTTClient mqtt;
    TerminalContext context;
    RecordingHost host;
    std::shared_ptr<std::atomic<int>> driverDocuments = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<TTerminalWorkers> workers;
    std::unique_ptr<TMqttService> mqttService;
    std::unique_ptr<TerminalLogin> login;

    // The updater's calls so far (its log lines).
    std::vector<std::string> updaterCalls() const;
    // The values pushed through one window.android setter, in order.
    std::vector<std::string> valuesPushed(const std::string &setter) const;
};

// Runs `action` once on the first visible modal window of type T, from the
// event loop (the login is blocked in that window's own loop meanwhile).
// The returned object keeps the watch alive; `seen` tells whether it ran.
class ModalWatch {
public:
    template <typename T>
    static std::unique_ptr<ModalWatch> on(std::function<void(T *)> action)
    {
        auto watch = std::unique_ptr<ModalWatch>(new ModalWatch);
        watch->m_isTarget = [](QWidget *w) { return qobject_cast<T *>(w) != nullptr; };
        watch->m_act = [action](QWidget *w) { action(qobject_cast<T *>(w)); };
        watch->arm();
        return watch;
    }
    ~ModalWatch();
    bool seen() const { return m_seen; }

private:
    ModalWatch() = default;
    void arm();
    std::function<bool(QWidget *)> m_isTarget;
    std::function<void(QWidget *)> m_act;
    bool m_seen = false;
    class QTimer *m_timer = nullptr;
};

} // namespace ktv::test
