#include "shell/TerminalContext.h"

namespace ktv {

std::filesystem::path autoUpdateExePathIn(const std::filesystem::path &programFolder)
{
    return programFolder / "autoupdate";
}

} // namespace ktv
