#pragma once
// The folder holding the running program; daily logs, debug.db and
// deployment.json live there.

#include <filesystem>

namespace ktv {

std::filesystem::path programFolder();

} // namespace ktv
