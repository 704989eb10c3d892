#pragma once
// A raw TCP listener on 127.0.0.1 at a free port, for peers that must
// misbehave below HTTP (drop connections, never answer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ktv::test {

// Returns the listening socket (or -1) and sets `port`. The caller closes it.
inline int listenOnLoopback(int backlog, int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, backlog);
    return fd;
}

} // namespace ktv::test
