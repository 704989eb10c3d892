#pragma once
// The committed deployment settings (copied next to the test programs), which
// point at the local replacement world. Fails the calling test when missing.

#include "foundation/DeploymentSettings.h"
#include "foundation/ProgramFolder.h"

#include <gtest/gtest.h>

namespace ktv::test {

inline DeploymentSettings localDeployment()
{
    auto loaded = loadDeploymentSettings(programFolder() / "deployment.json");
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? *loaded : DeploymentSettings{};
}

} // namespace ktv::test
