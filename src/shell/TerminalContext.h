#pragma once
// The record the main window builds once at start-up and hands to the login,
// the workers and the push service. A plain record of references: everything
// it names must outlive every object that holds it.

#include "foundation/Clock.h"
#include "foundation/DebugStore.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HttpApi.h"
#include "foundation/SysconfIni.h"
#include "foundation/TSysset.h"
#include "mqtt/TMQTTClient.h"

#include <filesystem>
#include <string>

namespace ktv {

struct TerminalContext {
    TSysset &sysset;
    HttpApi &api;
    TDebugStore &debug;
    const DeploymentSettings &deployment;
    const Clock &clock;
    TMQTTClient &mqtt;
    // Sysconf.ini as read at window creation (show-log switch, devices).
    SysconfValues sysconf;
    // Folder of the program and its read-only files.
    std::filesystem::path programFolder;
    // The terminal's own program file name without folder, as the updater
    // is told it.
    std::string programFileName;
    // autoUpdateExePath: the updater program in the data folder.
    std::filesystem::path autoUpdateExePath;
    // Where the program writes (the unconfirmed print jobs and the printed
    // jobs' journal among others). Empty: the program folder.
    std::filesystem::path dataFolder;

    const std::filesystem::path &writableFolder() const { return dataFolder.empty() ? programFolder : dataFolder; }
};

// The updater's file in a program's data folder: "autoupdate", the name of
// the program inside the updater archive (no Windows suffix on this
// platform). The start checks install it there and the login starts it from
// there.
std::filesystem::path autoUpdateExePathIn(const std::filesystem::path &dataFolder);

} // namespace ktv
