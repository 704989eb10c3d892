// Room-open latency through the real terminal: the venue's master cashier
// `cash` (02:4B:54:56:00:01) runs against the replacement cloud and a
// mosquitto broker, with the venue's song server simulated on its address.
// For each room the benchmark asks the cloud to open it (POST
// /admin/room/open, as the cloud's own room screen does); the cloud records
// the open flag and publishes it on "/control/<venue>"; the terminal's
// song-order worker takes the push and calls the song server's room API.
// One latency is the time from just before the open request to the song
// server's arrival time of that room's "/room/open" call, both read on
// CLOCK_REALTIME in microseconds (two processes on one machine).
//
//   ktv_room_bench [--rooms 200] [--warmup 5]
//
// Rooms go one at a time, each a different room of the cloud (the demo venue
// plus generated song-server rooms). Prints the median, p99, mean, min and
// max.

#include "BenchWorld.h"

#include "support/LoopbackBlock.h"
#include "support/SongServerSimProcess.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kCashierMac = "02:4B:54:56:00:01";
// The song server of the demo venue, moved into this run's loopback block
// (its port, 8008, is fixed by the protocol).
constexpr const char *kDemoSongServer = "127.0.0.4";
constexpr int kSongServerHost = 4;
// Rooms opened at most while waiting for the terminal to take pushes.
constexpr int kReadyTries = 30;

long long realtimeMicros()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

int main(int argc, char **argv)
{
    int rooms = 200;
    int warmup = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rooms")
            rooms = std::clamp(std::atoi(argv[i + 1]), 1, 9999);
        else if (a == "--warmup")
            warmup = std::clamp(std::atoi(argv[i + 1]), 0, 100);
    }

    ktv::test::LoopbackBlock block;
    ktv::test::VenueFixtureEdits edits;
    edits.addresses = {{"127.0.0.2", block.at(2)},
                       {"127.0.0.3", block.at(3)},
                       {kDemoSongServer, block.at(kSongServerHost)}};
    edits.songServerRooms = kReadyTries + warmup + rooms;
    ktv::bench::BenchWorld world;
    if (!world.start(edits))
        return 1;
    auto &cloud = world.cloud();
    ktv::test::SongServerSimProcess server(block.at(kSongServerHost));
    if (!server.start()) {
        std::fprintf(stderr, "song server: %s\n", server.lastError().c_str());
        return 1;
    }
    if (!world.startCash(kCashierMac, block.at(12)))
        return 1;

    int number = 0;
    // One room: opened in the cloud, awaited at the song server. The
    // latency in microseconds, nothing when the call did not come.
    auto openRoom = [&](std::chrono::milliseconds timeout) -> std::optional<long long> {
        char id[16];
        char ip[32];
        ++number;
        std::snprintf(id, sizeof id, "S%04d", number);
        std::snprintf(ip, sizeof ip, "127.250.%d.%d", number / 250, number % 250 + 1);
        const long long asked = realtimeMicros();
        const auto reply = cloud.admin("/room/open", {{"R_ID", id}});
        if (!reply.json.is_object() || reply.json.value("err", "") != "0") {
            std::fprintf(stderr, "the cloud refused to open %s: %s\n", id, reply.body.c_str());
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto call = server.waitRequest(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!call)
                break;
            if (call->value("path", "") != "/room/open")
                continue;
            const Json body = Json::parse(call->value("body", ""), nullptr, false);
            if (body.is_object() && body.value("room_ip", "") == ip)
                return call->value("at", 0LL) - asked;
        }
        return std::nullopt;
    };

    // The control topic is subscribed a moment after the login, and a push
    // before that is carried out only with a later list load: wait until a
    // room opens at the song server promptly.
    const auto ready = std::chrono::steady_clock::now() + 60s;
    for (int tries = 1;; ++tries) {
        if (auto us = openRoom(2s); us && *us < 1000000)
            break;
        if (std::chrono::steady_clock::now() > ready || tries >= kReadyTries) {
            std::fprintf(stderr, "no room opened at the song server promptly within a minute\n");
            return 1;
        }
    }
    for (int i = 0; i < warmup; ++i)
        (void)openRoom(10s);

    std::vector<double> latencies;
    int lost = 0;
    for (int i = 0; i < rooms; ++i) {
        if (auto us = openRoom(10s))
            latencies.push_back(double(*us) / 1000.0);
        else
            ++lost;
    }
    world.cash().stop();
    return ktv::bench::printLatencies(
        std::move(latencies), lost,
        "room-open latency, cloud open request to the song server's room call, through cash", "rooms",
        "no room opened");
}
