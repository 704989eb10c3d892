#include "foundation/DataFolder.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace ktv {

namespace fs = std::filesystem;

fs::path deploymentSettingsPath(const fs::path &programFolder, const std::string &program, const fs::path &settingsRoot)
{
    const fs::path beside = programFolder / "deployment.json";
    std::error_code ec;
    if (fs::exists(beside, ec))
        return beside;
    return settingsRoot / program / "deployment.json";
}

tl::expected<std::string, std::string> readDataFolderSetting(const fs::path &settingsFile)
{
    std::ifstream in(settingsFile, std::ios::binary);
    if (!in)
        return std::string();
    const auto root = nlohmann::json::parse(in, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return std::string();
    const auto it = root.find("dataFolder");
    if (it == root.end() || it->is_null())
        return std::string();
    const std::string origin = "deployment settings " + settingsFile.string() + ": key \"dataFolder\" ";
    if (!it->is_string())
        return tl::unexpected(origin + "must be a text");
    std::string folder = it->get<std::string>();
    // A relative folder would follow whatever working directory the program
    // was started in, and the data would seem lost at the next start.
    if (!folder.empty() && !fs::path(folder).is_absolute())
        return tl::unexpected(origin + "must be an absolute path");
    return folder;
}

fs::path chooseDataFolder(const DataFolderInputs &in)
{
    if (!in.dataFolderSetting.empty())
        return fs::path(in.dataFolderSetting);
    if (in.programFolderWritable)
        return in.programFolder;
    // A relative XDG_DATA_HOME is invalid by the base-directory convention;
    // taking it would put the data wherever the program happened to start.
    const fs::path xdg(in.xdgDataHome);
    if (xdg.is_absolute())
        return xdg / "ktv" / in.program;
    if (in.home.empty())
        return {};
    return fs::path(in.home) / ".local" / "share" / "ktv" / in.program;
}

namespace {

std::string homeFolder()
{
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    // A system service may run without HOME; the user database knows it.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

} // namespace

DataFolderInputs dataFolderInputs(const std::string &program, const fs::path &programFolder,
                                  const std::string &dataFolderSetting)
{
    DataFolderInputs in;
    in.program = program;
    in.programFolder = programFolder;
    // access() asks with the real user's rights, and a read-only mount
    // answers EROFS: both mean the program cannot write beside itself.
    in.programFolderWritable = ::access(programFolder.c_str(), W_OK | X_OK) == 0;
    in.dataFolderSetting = dataFolderSetting;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"))
        in.xdgDataHome = xdg;
    in.home = homeFolder();
    return in;
}

tl::expected<fs::path, std::string> prepareDataFolder(const DataFolderInputs &in)
{
    const fs::path folder = chooseDataFolder(in);
    if (folder.empty())
        return tl::unexpected("no data folder: the program folder " + in.programFolder.string() +
                              " is not writable and neither XDG_DATA_HOME nor a home folder is known");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return tl::unexpected("data folder " + folder.string() + " cannot be created: " + ec.message());
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return tl::unexpected("data folder " + folder.string() + " is not writable");
    return folder;
}

tl::expected<fs::path, std::string> prepareProgramDataFolder(const std::string &program, const fs::path &programFolder,
                                                             const fs::path &settingsFile)
{
    return readDataFolderSetting(settingsFile).and_then([&](const std::string &setting) {
        return prepareDataFolder(dataFolderInputs(program, programFolder, setting));
    });
}

} // namespace ktv
