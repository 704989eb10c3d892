/*
 * Brings up the pieces a benchmark measures against. start() runs the broker, writes the edited
 * venue into a temporary folder and starts the cloud on the broker's port. startCash() reads the
 * cloud's port, so it must come after a successful start(). printLatencies() is separate from the
 * world and only summarises numbers.
 */
#include "BenchWorld.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace ktv::bench {

bool BenchWorld::start(const test::VenueFixtureEdits &edits)
{
    if (!m_broker.start()) {
        std::fprintf(stderr, "broker: %s\n", m_broker.lastError().c_str());
        return false;
    }
    std::string error;
    const auto fixture = m_dir.path() / "venue.json";
    if (!test::writeVenueFixture(fixture, edits, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // The cloud is told the broker's port, which is why the broker has to be up first.
    m_cloud.emplace(test::CloudProcess::Options{"PROD", fixture.string(), m_broker.port()});
    if (!m_cloud->start()) {
        std::fprintf(stderr, "cloud: %s\n", m_cloud->lastError().c_str());
        return false;
    }
    return true;
}

bool BenchWorld::startCash(const std::string &mac, const std::string &deviceIp)
{
    test::CashProcess::Options options;
    options.cloudPort = m_cloud->port();
    options.mqttPort = m_broker.port();
    options.mac = mac;
    options.deviceIp = deviceIp;
    // emplace destroys any terminal started by an earlier call before building the new one.
    m_cash.emplace(options);
    if (!m_cash->start()) {
        std::fprintf(stderr, "cash: %s\n", m_cash->lastError().c_str());
        return false;
    }
    if (!m_cash->process().waitForLine("page loaded", std::chrono::seconds(120))) {
        std::fprintf(stderr, "the terminal loaded no page; stderr:\n%s\n", m_cash->stderrText().c_str());
        return false;
    }
    return true;
}

int printLatencies(std::vector<double> latencies, int lost, const char *title, const char *what,
                   const char *noneMessage)
{
    if (latencies.empty()) {
        std::fprintf(stderr, "%s\n", noneMessage);
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    // Nearest-rank quantile: k = ceil(q·n), clamped to 1..n, then index k−1. With 10 samples,
    // q=0.5 gives k=5 (the fifth smallest), and q=0.99 gives k=ceil(9.9)=10 (the maximum).
    auto rank = [&](double q) {
        const auto k = std::size_t(std::ceil(q * double(latencies.size())));
        return latencies[std::clamp<std::size_t>(k, 1, latencies.size()) - 1];
    };
    const double mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / double(latencies.size());
    std::printf("%s\n", title);
    std::printf("%s %zu (lost %d)  median %.2f ms  p99 %.2f ms  mean %.2f ms  min %.2f ms  max %.2f ms\n", what,
                latencies.size(), lost, rank(0.5), rank(0.99), mean, latencies.front(), latencies.back());
    return lost == 0 ? 0 : 2;
}

} // namespace ktv::bench
