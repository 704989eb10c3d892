/*
 * Implements the shared simulator helpers: printLine serializes whole lines on one mutex,
 * queryMember scans raw query text pair by pair, and loadSimDeployment reports load failures to
 * stderr.
 */
#include "SimLines.h"

#include "foundation/ProgramFolder.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace ktv::sim {

namespace {
std::mutex g_out;
} // namespace

void printLine(const std::string &line)
{
    // Holding the lock across write, newline and flush keeps lines from concurrent threads from
    // interleaving.
    std::lock_guard lock(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string queryMember(const std::string &query, const std::string &name)
{
    std::size_t pos = 0;
    // Example: "a=1&b=2" with name "b" checks "a=1", then "b=2" and returns "2"; the first match
    // wins among duplicates.
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(pos, end - pos);
        // A prefix test on "name=", so "ab=1" never matches "b".
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

bool isLoopback(const std::string &address)
{
    return address.rfind("127.", 0) == 0;
}

long long realtimeMicros()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Example: 2 s and 1500000 ns give 2001500.
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::optional<DeploymentSettings> loadSimDeployment(const std::string &file, const char *program)
{
    auto deployment =
        loadDeploymentSettings(file.empty() ? programFolder() / "deployment.json" : std::filesystem::path(file));
    if (!deployment) {
        std::fprintf(stderr, "%s: %s\n", program, deployment.error().c_str());
        return std::nullopt;
    }
    return *deployment;
}

} // namespace ktv::sim
