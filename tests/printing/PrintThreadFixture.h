#pragma once
// Shared pieces of the print worker tests: recorders for what the workers
// tell the shell, a wait on observable state, and a fixture with the real
// replacement cloud and the settings a terminal has after its login.

#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "printing/PrintWorkerContext.h"
#include "printing/PrinterStateReport.h"
#include "printing/ShuaKaNotice.h"
#include "support/CloudProcess.h"
#include "support/RecordingDebugSink.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktv::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
// For state that lives in another process (the cloud, the printer's files),
// where there is nothing to wait on.
inline bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Printer states as the page would get them, with their times.
class RecordingStates final : public PrinterStateReport {
public:
    void reportPrinterState(PrinterState state) override
    {
        std::lock_guard lock(m_lock);
        m_states.push_back(int(state));
        m_times.push_back(std::chrono::steady_clock::now());
        m_changed.notify_all();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_states.size() >= n; });
    }
    std::vector<int> states() const
    {
        std::lock_guard lock(m_lock);
        return m_states;
    }
    std::chrono::steady_clock::time_point time(std::size_t i) const
    {
        std::lock_guard lock(m_lock);
        return m_times.at(i);
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_states;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

// Card-swipe notices as the page would get them.
class RecordingNotices final : public ShuaKaNotice {
public:
    void addWaitPrint(const std::string &notice) override
    {
        std::lock_guard lock(m_lock);
        m_notices.push_back(notice);
        m_changed.notify_all();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_notices.size() >= n; });
    }
    std::vector<std::string> notices() const
    {
        std::lock_guard lock(m_lock);
        return m_notices;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_notices;
};

inline std::string text(const Json &j, const char *key)
{
    if (!j.is_object() || !j.contains(key))
        return {};
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// A logical printer entry of the login's "PrintSet".
inline Json printSetEntry(const std::string &id, const std::string &mode, const std::string &ip,
                          const Json &overrides = Json::object())
{
    Json e = {{"ID", id},           {"Name", "打印机" + id}, {"Number", "1"},         {"FontSize", "0"},
              {"Mode", mode},       {"IP", ip},              {"ZhiZhangKuanDu", "0"}, {"CunJiuFlag", "0"},
              {"CunJiuPrinter", ""}, {"CunJiuDanZhiZhang", "0"}, {"XuShuaKa", "0"},   {"FirstName", "厨房联"},
              {"FirstMode", "0"},   {"SecondName", ""},      {"SecondMode", "0"},     {"FenKaiChuPinGeShi", "0"},
              {"FenKaiChuPinGeShiSet", ""}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        e[it.key()] = it.value();
    return e;
}

// The replacement cloud and a logged-in terminal's settings; the workers'
// context points at both.
class PrintThreadFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.lastError();
        sysset.URL = cloud.apiUrl();
        sysset.sSysDate = "2024-05-01";
        sysset.deviceType = "1";
        HttpApiOptions options = HttpApiOptions::terminal();
        // The client's own retries of the production confirmations.
        options.retryPause = 10ms;
        options.connectTimeout = 5s;
        options.responseTimeout = 5s;
        api = std::make_unique<HttpApi>(options);
        api->setToken("0123456789abcdef0123456789abcdef");
    }

    PrintWorkerContext context(int printerPort)
    {
        PrintWorkerContext c{sysset, *api};
        c.debug = &debug;
        c.stateReport = &states;
        c.shuaKaNotice = &notices;
        c.noConfirmFolder = folder.path();
        c.network.port = printerPort;
        c.network.connectTimeout = 2s;
        c.defaultPrinterName = [] { return std::string("默认打印机"); };
        return c;
    }

    // An order placed at the cloud (no push); returns its job id.
    Json order(const Json &request)
    {
        Json r = request;
        r["push"] = false;
        auto reply = cloud.admin("/order", r);
        EXPECT_EQ(text(reply.json, "err"), "0") << reply.body;
        return reply.json["data"]["jobId"];
    }

    // What the cloud received of one kind (and path), oldest first.
    Json received(const std::string &kind, const std::string &path = {})
    {
        std::string q = "/received?kind=" + kind;
        if (!path.empty())
            q += "&path=" + path;
        auto reply = cloud.adminGet(q);
        return reply.json.is_object() && reply.json["data"].is_array() ? reply.json["data"] : Json::array();
    }

    // Bill ids still on an unprinted list of the cloud.
    std::size_t unprinted(const std::string &listPath)
    {
        auto reply = cloud.post(listPath, Json::object());
        return reply.json["data"].is_array() ? reply.json["data"].size() : 0;
    }

    CloudProcess cloud;
    TSysset sysset;
    std::unique_ptr<HttpApi> api;
    RecordingDebugSink debug;
    RecordingStates states;
    RecordingNotices notices;
    TempDir folder;
};

} // namespace ktv::test
