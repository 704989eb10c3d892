/*
 * Runs one thread that polls a wake pipe, a loopback listener and every accepted connection. start
 * creates the pipe and the listener before the thread. stop writes to the pipe to end the thread,
 * joins it and only then closes the descriptors, so the thread never touches a closed one.
 */
#include "support/SilentServer.h"

#include "support/LoopbackListener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ktv::test {

SilentServer::~SilentServer()
{
    stop();
}

bool SilentServer::start()
{
    // Starting a running server again does nothing and reports success.
    if (m_thread.joinable())
        return true;
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    m_listener = listenOnLoopback(64, m_port);
    // A port still 0 also counts as failure; stop then closes whatever was already opened.
    if (m_listener < 0 || m_port == 0) {
        stop();
        return false;
    }
    m_thread = std::thread(&SilentServer::serve, this);
    return true;
}

void SilentServer::stop()
{
    if (m_wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const auto n = ::write(m_wake[1], &byte, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    // Each descriptor is reset to -1, so stop can run again, as the destructor does after an
    // explicit stop.
    for (int *fd : {&m_listener, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void SilentServer::serve()
{
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
    for (;;) {
        // An interrupted or failed poll is retried.
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Any event on the wake pipe ends the loop.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                ++m_accepted;
                // A new peer is polled from the next round; its revents is zero in this one.
                fds.push_back({peer, POLLIN, 0});
            }
        }
        // Read and forget, so a peer's writes never block; a peer that
        // leaves is closed.
        for (std::size_t i = 2; i < fds.size();) {
            char bytes[4096];
            if (fds[i].revents && ::read(fds[i].fd, bytes, sizeof bytes) <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            fds[i].revents = 0;
            ++i;
        }
    }
    // Peers still open are closed here; the listener and the pipe are closed by stop after the
    // join.
    for (std::size_t i = 2; i < fds.size(); ++i)
        ::close(fds[i].fd);
}

} // namespace ktv::test
