/*
 * Checks how the program's data folder is chosen, created and read from settings, and where its
 * deployment settings file is looked for. Each case builds a DataFolderInputs through inputs(),
 * which fixes the program name and program folder so that only writability, the setting,
 * XDG_DATA_HOME and the home folder vary. The case then compares what chooseDataFolder,
 * prepareDataFolder, deploymentSettingsPath or readDataFolderSetting returns against a fixed
 * expectation. The expected order is an absolute setting, then a writable program folder, then an
 * absolute XDG_DATA_HOME, then the home folder, with ktv and the program name appended under the
 * last two.
 */
#include "foundation/DataFolder.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ktv;
using ktv::test::TempDir;
using ktv::test::writeFile;
namespace fs = std::filesystem;

namespace {

// One row of the choice table; name is streamed into the failure message so a failing row can be
// told apart from the others.
struct FolderCase {
    const char *name;
    DataFolderInputs in;
    fs::path expected;
};

DataFolderInputs inputs(bool writable, std::string setting, std::string xdg, std::string home)
{
    DataFolderInputs in;
    in.program = "cash";
    in.programFolder = "/usr/lib/ktv/cash";
    in.programFolderWritable = writable;
    in.dataFolderSetting = std::move(setting);
    in.xdgDataHome = std::move(xdg);
    in.home = std::move(home);
    return in;
}

TEST(DataFolder, ChoiceFollowsSettingThenWritableProgramFolderThenXdgThenHome)
{
    // With writable false and no setting, "/x/data" becomes "/x/data/ktv/cash". A relative "data"
    // is passed over for the home folder. All three empty gives an empty path rather than a guess.
    const FolderCase cases[] = {
        {"writable program folder (build tree, tests, demo)", inputs(true, "", "/x/data", "/home/counter"),
         "/usr/lib/ktv/cash"},
        {"read-only program folder, XDG_DATA_HOME set", inputs(false, "", "/x/data", "/home/counter"),
         "/x/data/ktv/cash"},
        {"read-only program folder, XDG_DATA_HOME unset", inputs(false, "", "", "/home/counter"),
         "/home/counter/.local/share/ktv/cash"},
        {"relative XDG_DATA_HOME is ignored", inputs(false, "", "data", "/home/counter"),
         "/home/counter/.local/share/ktv/cash"},
        {"setting wins over a writable program folder", inputs(true, "/srv/ktv", "/x/data", "/home/counter"),
         "/srv/ktv"},
        {"setting wins over XDG_DATA_HOME", inputs(false, "/srv/ktv", "/x/data", "/home/counter"), "/srv/ktv"},
        {"nothing to go on", inputs(false, "", "", ""), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chooseDataFolder(c.in), c.expected) << c.name;

    // The program name is the last path part, so two programs given the same inputs get separate
    // folders.
    DataFolderInputs agent = inputs(false, "", "", "/home/counter");
    agent.program = "shixuqi";
    EXPECT_EQ(chooseDataFolder(agent), "/home/counter/.local/share/ktv/shixuqi")
        << "a terminal and an agent on one PC never share a daily log or debug.db";
}

TEST(DataFolder, PreparedFolderIsCreatedAndAFileInItsPlaceIsAnError)
{
    TempDir dir;
    // With no setting and an empty home, XDG_DATA_HOME pointed into the temporary folder is the
    // only source, so the created path is known exactly.
    DataFolderInputs in = inputs(false, "", (dir.path() / "xdg").string(), "");
    const auto made = prepareDataFolder(in);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(*made, dir.path() / "xdg" / "ktv" / "cash");
    EXPECT_TRUE(fs::is_directory(*made));

    // A plain file where the setting points must make preparation fail, and the error must name
    // that path.
    writeFile(dir.path() / "blocked", "a file, not a folder");
    in.dataFolderSetting = (dir.path() / "blocked").string();
    const auto refused = prepareDataFolder(in);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find((dir.path() / "blocked").string()), std::string::npos) << refused.error();

    // With nothing to go on, the error still names the program folder, the one input that is
    // always fixed.
    const auto none = prepareDataFolder(inputs(false, "", "", ""));
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find("/usr/lib/ktv/cash"), std::string::npos) << none.error();
}

TEST(DataFolder, SettingsBesideTheProgramWinOverTheInstalledCopy)
{
    TempDir program;
    TempDir etc;
    // With no deployment.json beside the program, the path under the given settings folder is
    // returned even though that file does not exist either.
    EXPECT_EQ(deploymentSettingsPath(program.path(), "cash", etc.path()), etc.path() / "cash" / "deployment.json")
        << "an installed program reads the conffile";
    writeFile(program.path() / "deployment.json", "{}");
    EXPECT_EQ(deploymentSettingsPath(program.path(), "cash", etc.path()), program.path() / "deployment.json")
        << "a build tree, a test or the demo reads its own";
    // Leaving out the third argument falls back to the system settings folder shown in the
    // expectation.
    EXPECT_EQ(deploymentSettingsPath("/nonexistent", "shixuqi"), "/etc/ktv/shixuqi/deployment.json");
}

TEST(DataFolder, SettingIsReadBeforeTheOthersAndMustBeAnAbsolutePath)
{
    TempDir dir;
    const fs::path file = dir.path() / "deployment.json";
    struct SettingCase {
        const char *name;
        std::string text;                // the file; nothing written when empty
        std::optional<std::string> expected;  // nothing: refused
    };
    // A missing file, bad JSON, an absent key and null all succeed with an empty string, leaving
    // those problems to the settings loader. An absolute value is returned even when another key
    // is wrong.
    const SettingCase cases[] = {
        {"no file (the settings' own check reports it)", "", ""},
        {"not JSON (the same)", "{\"dataFolder\": ", ""},
        {"left out", R"({"mqttPort": 1883})", ""},
        {"null counts as left out", R"({"dataFolder": null})", ""},
        {"absolute, with another key at fault", R"({"dataFolder": "/var/lib/ktv/cash", "mqttPort": "x"})",
         "/var/lib/ktv/cash"},
        {"relative", R"({"dataFolder": "var-data/cash"})", std::nullopt},
        {"not a text", R"({"dataFolder": 7})", std::nullopt},
    };
    for (const auto &c : cases) {
        // Removing the file first makes an empty text mean no file at all, not the previous case's
        // file.
        fs::remove(file);
        if (!c.text.empty())
            writeFile(file, c.text);
        const auto read = readDataFolderSetting(file);
        if (c.expected) {
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
            EXPECT_EQ(*read, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            // A refusal must name both the key and the file, while the check after these makes
            // sure the rejected value itself never appears.
            EXPECT_NE(read.error().find("key \"dataFolder\""), std::string::npos) << c.name << ": " << read.error();
            EXPECT_NE(read.error().find(file.string()), std::string::npos) << c.name << ": " << read.error();
            EXPECT_EQ(read.error().find("var-data"), std::string::npos) << "the value is never quoted";
        }
    }
}

} // namespace
