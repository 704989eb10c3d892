#pragma once
// The committed deployment settings (copied next to the test programs), which
// point at the local replacement world. Fails the calling test when missing.
//
// The LAN ports are the test program's own: the HTTP service takes any free
// port, and the identity exchange a UDP port chosen once per test program. A
// test terminal never answers, registers to or stops a terminal of another
// test, of the demo or of the machine.

#include "foundation/DeploymentSettings.h"
#include "foundation/ProgramFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ktv::test {

// A UDP port free on this machine when first asked for, the same for the
// whole test program.
inline int testProgramUdpPort()
{
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        int found = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            found = ntohs(a.sin_port);
        if (fd >= 0)
            ::close(fd);
        return found;
    }();
    return port;
}

inline DeploymentSettings localDeployment()
{
    auto loaded = loadDeploymentSettings(programFolder() / "deployment.json");
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    DeploymentSettings d = loaded ? *loaded : DeploymentSettings{};
    d.lanHttpPort = 0;
    d.lanUdpPort = testProgramUdpPort();
    EXPECT_GT(d.lanUdpPort, 0) << "no free UDP port";
    return d;
}

} // namespace ktv::test
