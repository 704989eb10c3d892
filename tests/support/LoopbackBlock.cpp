/*
 * Picks a random 127.a.b prefix, with a from 64 to 191 and b from 0 to 255, seeding the generator
 * from the process id and the steady clock so that parallel runs tend to draw differently. It
 * keeps the first prefix whose hosts .1 to .4 can each bind TCP port 9100.
 */
#include "support/LoopbackBlock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace ktv::test {

namespace {

bool portFree(const std::string &address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

LoopbackBlock::LoopbackBlock()
{
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int a = 64 + static_cast<int>(rng() % 128);
        const int b = static_cast<int>(rng() % 256);
        m_prefix = "127." + std::to_string(a) + "." + std::to_string(b);
        bool free = true;
        for (int host = 1; host <= 4 && free; ++host)
            free = portFree(at(host), 9100);
        // After 64 unsuccessful draws, the last prefix tried is kept anyway.
        if (free)
            return;
    }
}

std::string LoopbackBlock::at(int host) const
{
    return m_prefix + "." + std::to_string(host);
}

} // namespace ktv::test
