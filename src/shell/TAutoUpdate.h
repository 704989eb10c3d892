#pragma once
// Installing the updater program. The terminal never replaces its own files;
// a separate updater in the program folder does, started after every login.
// When it is missing at start-up the terminal fetches it from the cloud's
// file storage: a 7z archive whose first item is the updater.
//
// Any thread (no widgets); blocks for the download (bounded by the cloud
// client's stream limits). Nothing throws.
//
// The archive goes to a file beside the updater as it arrives and the item
// from it to another, so neither is ever held whole in memory; both are
// bounded in size while they are written.

#include "foundation/HttpApi.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ktv {

// The most bytes of updater archive downloaded; the download stops at the
// first byte beyond. The vendor's archive is a few megabytes.
inline constexpr std::uint64_t kMaxUpdaterArchiveBytes = 64 * 1024 * 1024;
// The most bytes unpacked from the archive's first item: a small archive
// must not fill the disk however well it packs.
inline constexpr std::uint64_t kMaxUpdaterProgramBytes = 128 * 1024 * 1024;

// The first item of a 7z archive held in memory, at most `maxBytes` of it.
// An empty item is returned as an empty text (the caller decides); an
// archive that cannot be opened or read, or an item over `maxBytes`, gives
// the reader's error message or one naming the limit.
[[nodiscard]] tl::expected<std::string, std::string> extractFirstArchiveItem(
    const std::string &archive, std::uint64_t maxBytes = kMaxUpdaterProgramBytes);

// Download the archive at `archiveUrl` through the cloud client (at most
// kMaxUpdaterArchiveBytes, into `updaterPath` + ".7z.part"), check it
// against `archiveSha256` (the deployment's pinned digest, lower-case hex),
// extract its first item and save it as `updaterPath` (replacing any file
// there) with permission to run. The updater is a program the terminal
// starts after every login, so an archive that is not the pinned one is
// never unpacked, and without a pinned digest nothing is installed. On
// failure the error is the complete text to show:
//   "无法访问外网或文件不存在" + archive address  nothing arrived (the
//                                                address's credentials
//                                                masked, as it is logged)
//   "下载autoupdate.exe出错:" + message          no digest, a different
//                                                archive, an archive over its
//                                                limit, or the file cannot
//                                                be saved
//   "解压autoupdate的文件为空!"                  the first item is empty
//   "解压autoupdate失败:" + reader's message     not a readable 7z archive,
//                                                or its item over its limit
// `unreachable` is set only for the first case when the storage did not
// answer at all (HttpFileError::unreachable): the network, not the file.
struct UpdaterInstallError {
    std::string message;
    bool unreachable = false;
};
[[nodiscard]] tl::expected<void, UpdaterInstallError> downLoadAutoUpdateExe(HttpApi &api, const std::string &archiveUrl,
                                                                   const std::string &archiveSha256,
                                                                   const std::filesystem::path &updaterPath);

// Start the updater without waiting and without a shell; the result is not
// examined beyond the return value (false: it could not be started). Each
// argument reaches it as one argv entry. Main thread.
bool startAutoUpdate(const std::filesystem::path &autoUpdateExePath, const std::vector<std::string> &arguments);

} // namespace ktv
