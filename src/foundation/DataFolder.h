#pragma once
// Where a program's settings are read from and where what it writes goes.
//
// A program reads its read-only files (loading.gif, its libraries) in its
// own folder. Its deployment settings are "deployment.json" next to it when
// that file exists (a build tree, a test, the demo), otherwise the installed
// copy "/etc/ktv/<program>/deployment.json".
//
// What it writes (daily logs, Sysconf.ini, debug.db, the unconfirmed print
// jobs and the printed-jobs journal, the updater, window pictures) goes to
// its data folder: the deployment's optional "dataFolder" (an absolute path)
// when given; else the program folder when the
// user running the program may write there, so a build tree behaves as it
// always has; else "$XDG_DATA_HOME/ktv/<program>", or
// "~/.local/share/ktv/<program>" without that variable, as an installed
// program under /usr/lib cannot write beside itself.
//
// Any thread; nothing here throws.

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace ktv {

// Where installed programs keep their deployment settings, one folder per
// program below it.
inline constexpr const char *kInstalledSettingsRoot = "/etc/ktv";

// The deployment settings file of `program` in `programFolder`: the one next
// to the program when it exists, else `settingsRoot`/<program>/deployment.json.
std::filesystem::path deploymentSettingsPath(const std::filesystem::path &programFolder, const std::string &program,
                                             const std::filesystem::path &settingsRoot = kInstalledSettingsRoot);

// What the choice of the data folder depends on, gathered so the choice
// itself is a plain function of it.
struct DataFolderInputs {
    std::string program;                  // "cash", "shixuqi"
    std::filesystem::path programFolder;
    bool programFolderWritable = false;
    std::string dataFolderSetting;        // the deployment's "dataFolder"; "" when not given
    std::string xdgDataHome;              // $XDG_DATA_HOME; "" when unset
    std::string home;                     // the user's home folder
};

// The "dataFolder" setting in the settings file `settingsFile`: "" when the
// key is left out, or when the file is missing or not JSON (the settings'
// own check reports those, into the default data folder's log). It is read
// apart from the other settings because it is needed first: a file with
// another key at fault still logs that where its deployment said. The error
// names the file and the key, never the value.
[[nodiscard]] tl::expected<std::string, std::string> readDataFolderSetting(const std::filesystem::path &settingsFile);

// The data folder for `in`; empty when there is none (no setting, a
// read-only program folder and no home). XDG_DATA_HOME counts only when it
// is an absolute path, as the base-directory convention says.
std::filesystem::path chooseDataFolder(const DataFolderInputs &in);

// The inputs of this process: `programFolder` tested for write access by
// the real user, the environment, the home folder from $HOME or the user
// database.
DataFolderInputs dataFolderInputs(const std::string &program, const std::filesystem::path &programFolder,
                                  const std::string &dataFolderSetting);

// Chooses the data folder for this process and creates it when missing.
// The error names the folder and the reason.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> prepareDataFolder(const DataFolderInputs &in);

// A program's first step: its data folder, as its settings file
// `settingsFile` names it (or not), chosen and created for this process.
[[nodiscard]] tl::expected<std::filesystem::path, std::string>
prepareProgramDataFolder(const std::string &program, const std::filesystem::path &programFolder,
                         const std::filesystem::path &settingsFile);

} // namespace ktv
