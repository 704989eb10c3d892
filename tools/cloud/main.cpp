// ktv-cloud: the replacement cloud of the embedded default world.
//
//   ktv-cloud [--port N] [--address A] [--db FILE] [--fixture FILE] [--env NAME]
//             [--mqtt-host H] [--mqtt-publish-host H] [--mqtt-port N] [--www DIR] [--static DIR]
//
// --mqtt-host is the broker address handed to devices; the cloud publishes
// to --mqtt-publish-host, by default the same. They differ when devices sit
// in a network namespace of their own and reach the broker through a relay.
//
// Prints "listening <port>" on stdout once it accepts requests, so that a
// test or script that asked for port 0 learns the port. Ends on SIGTERM or
// SIGINT.

#include "CloudServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

ktv::cloud::CloudServer *g_server = nullptr;
int g_wakeFd[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe work here: wake the thread that stops the server.
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_wakeFd[1], &c, 1);
}

std::filesystem::path programFolder()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// The world stays on this machine, as the printer simulator does: only a
// loopback address literal (127.0.0.0/8 or ::1) may be served.
bool loopbackAddress(const std::string &address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int usage(const char *why)
{
    std::fprintf(stderr, "ktv-cloud: %s\n"
                         "usage: ktv-cloud [--port N] [--address A] [--db FILE] [--fixture FILE] [--env NAME]\n"
                         "                 [--mqtt-host H] [--mqtt-publish-host H] [--mqtt-port N] [--www DIR] [--static DIR]\n", why);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const auto data = programFolder() / "ktv-cloud-data";
    ktv::cloud::CloudOptions options;
    options.wwwDir = (data / "www").string();
    options.staticDir = (data / "static").string();
    std::string fixturePath = (data / "fixtures" / "demo-venue.json").string();
    std::string dbPath = "ktv-cloud.db";
    std::string publishHost;
    int port = 0;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--port" && value(v))
            port = std::atoi(v.c_str());
        else if (a == "--address" && value(v))
            options.bindAddress = v;
        else if (a == "--db" && value(v))
            dbPath = v;
        else if (a == "--fixture" && value(v))
            fixturePath = v;
        else if (a == "--env" && value(v))
            options.env = v;
        else if (a == "--mqtt-host" && value(v))
            options.mqttHost = v;
        else if (a == "--mqtt-publish-host" && value(v))
            publishHost = v;
        else if (a == "--mqtt-port" && value(v))
            options.mqttPort = std::atoi(v.c_str());
        else if (a == "--www" && value(v))
            options.wwwDir = v;
        else if (a == "--static" && value(v))
            options.staticDir = v;
        else
            return usage(("unknown or incomplete option " + a).c_str());
    }
    // The environment name becomes part of a route pattern.
    if (!std::regex_match(options.env, std::regex("[A-Za-z0-9_-]+")))
        return usage("--env takes letters, digits, '_' and '-' only");
    if (port < 0 || port > 65535 || options.mqttPort <= 0 || options.mqttPort > 65535)
        return usage("port out of range");
    if (!loopbackAddress(options.bindAddress))
        return usage("--address takes a loopback address only (127.0.0.0/8 or ::1)");

    auto fixture = ktv::cloud::VenueFixture::load(fixturePath);
    if (!fixture) {
        std::fprintf(stderr, "ktv-cloud: %s\n", fixture.error().c_str());
        return 1;
    }
    ktv::cloud::CloudStore store;
    if (auto opened = store.open(dbPath); !opened) {
        std::fprintf(stderr, "ktv-cloud: %s\n", opened.error().c_str());
        return 1;
    }
    ktv::cloud::PushPublisher publisher;
    if (publishHost.empty())
        publishHost = options.mqttHost;
    if (!publishHost.empty()) {
        if (auto started = publisher.start(publishHost, options.mqttPort); !started) {
            std::fprintf(stderr, "ktv-cloud: %s\n", started.error().c_str());
            return 1;
        }
    }
    for (auto *dir : {&options.wwwDir, &options.staticDir})
        if (!std::filesystem::is_directory(*dir))
            dir->clear();

    ktv::cloud::CloudServer server(store, *fixture, publisher, options);
    auto bound = server.bind(port);
    if (!bound) {
        std::fprintf(stderr, "ktv-cloud: %s\n", bound.error().c_str());
        return 1;
    }

    if (::pipe(g_wakeFd) != 0)
        return 1;
    g_server = &server;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread stopper([&server] {
        char c;
        while (::read(g_wakeFd[0], &c, 1) < 0 && errno == EINTR) {
        }
        server.stop();
    });

    std::printf("listening %d\n", *bound);
    std::fflush(stdout);
    bool ok = server.run();

    char c = 0;
    [[maybe_unused]] auto n = ::write(g_wakeFd[1], &c, 1);
    stopper.join();
    return ok ? 0 : 1;
}
