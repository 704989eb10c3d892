#include "SimLines.h"

#include <cstdio>
#include <mutex>

namespace ktv::sim {

namespace {
std::mutex g_out;
} // namespace

void printLine(const std::string &line)
{
    std::lock_guard lock(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string queryMember(const std::string &query, const std::string &name)
{
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(pos, end - pos);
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

} // namespace ktv::sim
