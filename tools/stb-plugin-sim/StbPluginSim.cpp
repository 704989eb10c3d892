// A set-top-box plugin that drives no box: it appends one line per call to
// the file named by KTV_STB_PLUGIN_LOG (nothing is written without it):
//
//   OperationRoom <monotonic ms> <roomIp> <command>
//   SendCaptions <monotonic ms> <roomIp> <channel> <mode> <kind> <caption>
//
// The time is CLOCK_MONOTONIC, so a reader on the same machine can measure
// the pause between two calls. With KTV_STB_PLUGIN_FAIL set to a non-empty
// text, every call is recorded and then fails with that text.

#include "rooms/StbPluginAbi.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
std::string g_error;

long long monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int record(const std::string &line)
{
    std::lock_guard lock(g_lock);
    if (const char *path = std::getenv("KTV_STB_PLUGIN_LOG"); path && *path) {
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    const char *fail = std::getenv("KTV_STB_PLUGIN_FAIL");
    if (fail && *fail) {
        g_error = fail;
        return 1;
    }
    return 0;
}

std::string text(const char *s)
{
    return s ? s : "";
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int OperationRoom(const char *roomIp, int command)
{
    return record("OperationRoom " + std::to_string(monotonicMs()) + " " + text(roomIp) + " " +
                  std::to_string(command));
}

__attribute__((visibility("default"))) int SendCaptions(const char *roomIp, int channel, int mode,
                                                        const char *kind, const char *caption)
{
    return record("SendCaptions " + std::to_string(monotonicMs()) + " " + text(roomIp) + " " +
                  std::to_string(channel) + " " + std::to_string(mode) + " " + text(kind) + " " + text(caption));
}

__attribute__((visibility("default"))) const char *LastErrorText()
{
    std::lock_guard lock(g_lock);
    return g_error.c_str();
}
}
