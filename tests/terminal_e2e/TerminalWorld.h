#pragma once
// The world of the terminal's end-to-end tests: a mosquitto broker that logs
// every packet, the demo venue's replacement cloud with its printers moved
// to loopback addresses of this run (a LoopbackBlock, so the printer
// simulators can sit on port 9100, where the terminal prints, while other
// runs do the same), and helpers to start terminals and read what their
// demo page saw (tools/cloud/www/app.js posts it to the cloud).

#include "support/CashProcess.h"
#include "support/CloudProcess.h"
#include "support/LoopbackBlock.h"
#include "support/MosquittoBroker.h"
#include "support/PrinterSimProcess.h"
#include "support/TempDir.h"
#include "support/VenueFixtureFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ktv::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline constexpr const char *kCashierMac = "02:4B:54:56:00:01";
inline constexpr const char *kKitchenMac = "02:4B:54:56:00:02";
inline constexpr const char *kMakeupMac = "02:4B:54:56:00:09";
inline constexpr const char *kVenueId = "CS0001";
inline constexpr const char *kVenueName = "星光KTV(演示店)";
// A terminal under a loaded machine takes a while to bring up its browser.
inline constexpr auto kPageTimeout = 120s;

class TerminalWorld {
public:
    // Host numbers in the block: the venue's printers keep the last octet
    // they have in the demo venue (cashier's .2, kitchen's .3).
    static constexpr int kCashierPrinter = 2;
    static constexpr int kKitchenPrinter = 3;

    // Starts the broker and a cloud of the demo venue (edited: another venue
    // id and name, devices renamed) with its printers in this run's block.
    // Failures are reported through gtest; check HasFatalFailure().
    void start(VenueFixtureEdits edits = {})
    {
        ASSERT_TRUE(broker.start()) << broker.lastError();
        cloud = startCloud(std::move(edits));
    }

    std::unique_ptr<CloudProcess> startCloud(VenueFixtureEdits edits)
    {
        edits.addresses.emplace("127.0.0.2", block.at(kCashierPrinter));
        edits.addresses.emplace("127.0.0.3", block.at(kKitchenPrinter));
        const auto fixture = dir.path() / ("venue-" + std::to_string(++m_fixtures) + ".json");
        std::string error;
        EXPECT_TRUE(writeVenueFixture(fixture, edits, error)) << error;
        auto c = std::make_unique<CloudProcess>(CloudProcess::Options{"PROD", fixture.string(), broker.port()});
        EXPECT_TRUE(c->start()) << c->lastError();
        return c;
    }

    // A printer simulator on port 9100 of a host of the block.
    std::unique_ptr<PrinterSimProcess> startPrinter(int host)
    {
        auto p = std::make_unique<PrinterSimProcess>(block.at(host), 9100);
        EXPECT_TRUE(p->start()) << block.at(host) << ": " << p->lastError();
        return p;
    }

    CashProcess::Options terminal(const std::string &mac, const CloudProcess &on) const
    {
        CashProcess::Options o;
        o.cloudPort = on.port();
        o.mqttPort = broker.port();
        o.mac = mac;
        return o;
    }
    CashProcess::Options terminal(const std::string &mac) const { return terminal(mac, *cloud); }

    // Waits for the terminal's "page loaded" line and for its demo page to
    // say it takes commands; the page's "load" entry.
    static Json waitPageReady(CashProcess &cash, const CloudProcess &on, const std::string &mac)
    {
        const auto line = cash.process().waitForLine("page loaded", kPageTimeout);
        EXPECT_TRUE(line.has_value()) << "no page loaded; stderr:\n" << cash.stderrText();
        std::optional<Json> load;
        const auto ready = on.waitPageLog(
            mac,
            [&](const Json &e) {
                if (e.value("event", "") == "load")
                    load = e;
                return load && e.value("event", "") == "ready";
            },
            60s);
        EXPECT_TRUE(ready.has_value()) << "the demo page of " << mac << " never said it was ready";
        return load.value_or(Json::object());
    }

    // Until the broker has seen a subscription to `topic` (the terminal
    // subscribes a moment after its login).
    bool waitSubscribed(const std::string &topic, std::chrono::milliseconds timeout = 30s) const
    {
        return waitSubscriptions(topic, 1, timeout);
    }
    bool waitSubscriptions(const std::string &topic, std::size_t count, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (subscriptions(topic) < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    // How often the broker's log shows `topic` subscribed ("\t<topic> (QoS n)").
    std::size_t subscriptions(const std::string &topic) const
    {
        const std::string log = broker.log();
        const std::string needle = "\t" + topic + " (QoS";
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    MosquittoBroker broker;
    LoopbackBlock block;
    TempDir dir;
    std::unique_ptr<CloudProcess> cloud;

private:
    int m_fixtures = 0;
};

// Jobs a printer simulator receives until it has been quiet for `quiet`
// (a ticket with two copies comes as two jobs), the first awaited up to
// `first`. Their transcripts.
inline std::vector<std::string> jobsUntilQuiet(PrinterSimProcess &printer, std::chrono::milliseconds first,
                                               std::chrono::milliseconds quiet = 1500ms)
{
    std::vector<std::string> out;
    auto job = printer.waitJob(first);
    while (job) {
        out.push_back(job->transcript());
        job = printer.waitJob(quiet);
    }
    return out;
}

inline bool anyContains(const std::vector<std::string> &texts, const std::string &needle)
{
    for (const auto &t : texts)
        if (t.find(needle) != std::string::npos)
            return true;
    return false;
}

} // namespace ktv::test
