#pragma once
// Writing the printing's small state files so that a power cut leaves them
// usable: a file replaced whole is the old one or the new one, never half
// written; a line appended is on the disk when the call returns.
//
// Plain POSIX calls; any thread, blocking on the disk. Nothing throws.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace ktv {

// Write `bytes` to a temporary file beside `file`, sync it, rename it over
// `file` and sync the folder.
[[nodiscard]] tl::expected<void, std::string> writeFileDurably(const std::filesystem::path &file,
                                                               const std::string &bytes);

// Sync a folder, so a renamed, created or deleted entry is on the disk.
bool syncFolder(const std::filesystem::path &folder);

// Append `bytes` to the open descriptor `fd` (opened with O_APPEND) and sync
// its data. False when either fails.
bool appendDurably(int fd, const std::string &bytes);

} // namespace ktv
