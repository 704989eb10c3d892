#pragma once
// Installing the updater program. The terminal never replaces its own files;
// a separate updater in the program folder does, started after every login.
// When it is missing at start-up the terminal fetches it from the cloud's
// file storage: a 7z archive whose first item is the updater.
//
// Any thread (no widgets); blocks for the download (bounded by the cloud
// client's stream limits). Nothing throws.

#include "foundation/HttpApi.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace ktv {

// The first item of a 7z archive held in memory. An empty item is returned
// as an empty text (the caller decides); an archive that cannot be opened or
// read gives the reader's error message.
[[nodiscard]] tl::expected<std::string, std::string> extractFirstArchiveItem(const std::string &archive);

// Download the archive at `archiveUrl` through the cloud client, check it
// against `archiveSha256` (the deployment's pinned digest, lower-case hex),
// extract its first item and save it as `updaterPath` (replacing any file
// there) with permission to run. The updater is a program the terminal
// starts after every login, so an archive that is not the pinned one is
// never unpacked, and without a pinned digest nothing is installed. On
// failure the error is the complete text to show:
//   "无法访问外网或文件不存在" + archive address  nothing arrived
//   "下载autoupdate.exe出错:" + message          no digest, a different
//                                                archive, or the file
//                                                cannot be saved
//   "解压autoupdate的文件为空!"                  the first item is empty
//   "解压autoupdate失败:" + reader's message     not a readable 7z archive
[[nodiscard]] tl::expected<void, std::string> downLoadAutoUpdateExe(HttpApi &api, const std::string &archiveUrl,
                                                                   const std::string &archiveSha256,
                                                                   const std::filesystem::path &updaterPath);

// Start the updater without waiting and without a shell; the result is not
// examined beyond the return value (false: it could not be started). Each
// argument reaches it as one argv entry. Main thread.
bool startAutoUpdate(const std::filesystem::path &autoUpdateExePath, const std::vector<std::string> &arguments);

} // namespace ktv
