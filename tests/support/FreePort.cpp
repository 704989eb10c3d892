/*
 * Asks the kernel for a free port by binding a throwaway socket to port 0 and reading back the
 * port it was given. The socket is closed before returning, so the port is only free at the time
 * of the call.
 */
#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ktv::test {

namespace {

// The port the system gives a socket bound to port 0; 0 when none.
int portGiven(int type, std::uint32_t address)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    int port = 0;
    socklen_t len = sizeof a;
    // Both bind and getsockname must succeed; any failure leaves the result at 0, meaning no port
    // was found.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

} // namespace

int freeLoopbackPort()
{
    return portGiven(SOCK_STREAM, INADDR_LOOPBACK);
}

int freeTcpPort()
{
    return portGiven(SOCK_STREAM, INADDR_ANY);
}

int freeUdpPort()
{
    return portGiven(SOCK_DGRAM, INADDR_ANY);
}

} // namespace ktv::test
