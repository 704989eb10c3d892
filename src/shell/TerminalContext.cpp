/*
 * Builds the updater's path by joining a data folder with "autoupdate".
 */
#include "shell/TerminalContext.h"

namespace ktv {

std::filesystem::path autoUpdateExePathIn(const std::filesystem::path &dataFolder)
{
    return dataFolder / "autoupdate";
}

} // namespace ktv
