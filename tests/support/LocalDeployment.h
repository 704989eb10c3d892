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
#include "support/FreePort.h"

#include <gtest/gtest.h>


namespace ktv::test {

// A UDP port free on this machine when first asked for, the same for the
// whole test program.
inline int testProgramUdpPort()
{
    static const int port = freeUdpPort();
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
