/*
 * Checks loading and validation of the deployment settings file, using the committed
 * deployment.json in the program folder as the known good base. Tests copy that JSON and change,
 * remove or break keys. They then pass the text to parseDeploymentSettings, or a path to
 * loadDeploymentSettings, and check either the parsed fields or the error. Every error must name
 * the offending key in quotes and must never contain a value from the file; allValues gathers
 * those values for the comparison. kOptionalKeys and kOptionalSqlServerKeys list the keys a file
 * may leave out, and every other key is required.
 */
#include "foundation/DeploymentSettings.h"
#include "foundation/ProgramFolder.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

using namespace ktv;
using json = nlohmann::ordered_json;
using ktv::test::TempDir;
using ktv::test::writeFile;

namespace {

// Every value of the committed file: none may ever appear in an error.
std::vector<std::string> allValues(const json &j)
{
    // Walks into nested objects. Strings of one character or less are skipped, since such short
    // text would turn up in almost any message. Numbers, booleans and arrays are not gathered.
    std::vector<std::string> out;
    for (const auto &[key, v] : j.items()) {
        if (v.is_object()) {
            for (auto &inner : allValues(v))
                out.push_back(inner);
        } else if (v.is_string() && v.get<std::string>().size() > 1) {
            out.push_back(v.get<std::string>());
        }
    }
    return out;
}

json committedFile()
{
    // json::parse throws if the file is missing or invalid, which fails the calling test.
    std::ifstream in(programFolder() / "deployment.json");
    return json::parse(in);
}

TEST(DeploymentSettings, CommittedFileLoadsAndPointsAtTheLocalWorld)
{
    const auto loaded = loadDeploymentSettings(programFolder() / "deployment.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // Defaults point at the local world.
    EXPECT_EQ(loaded->loginServer.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(loaded->mqttHost, "127.0.0.1");
    EXPECT_EQ(loaded->broadcastAddress.rfind("127.", 0), 0u);
    EXPECT_EQ(loaded->sqlServer.password, "marbleskyfolk");
    EXPECT_EQ(loaded->sqlServer.connectTimeoutSeconds, 15);
    EXPECT_FALSE(loaded->acceptAnyCertificate);
    EXPECT_EQ(loaded->memberCardDesIv, (std::array<std::uint8_t, 8>{0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88}));
}

TEST(DeploymentSettings, ReadsChangedValues)
{
    json j = committedFile();
    j["loginServer"] = "https://cloud.example.test/";
    j["environment"] = "TEST";
    j["mqttPort"] = 8883;
    j["acceptAnyCertificate"] = true;
    j["sqlServer"]["catalog"] = "Venue42";
    j["sqlServer"]["connectTimeoutSeconds"] = 40;
    const auto s = parseDeploymentSettings(j.dump(), "test");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->loginServer, "https://cloud.example.test") << "trailing slash dropped";
    EXPECT_EQ(s->environment, "TEST");
    EXPECT_EQ(s->mqttPort, 8883);
    EXPECT_TRUE(s->acceptAnyCertificate);
    EXPECT_EQ(s->sqlServer.catalog, "Venue42");
    EXPECT_EQ(s->sqlServer.connectTimeoutSeconds, 40);
}

// The terminal's own switches, which a file may leave out.
const std::set<std::string> kOptionalKeys{"instanceSuffix", "shutdownCommand", "deviceMacOverride",
                                          "unattendedMsgbox", "pageScreenshotFile",
                                          "updaterArchiveSha256", "deviceIpOverride", "lanUdpPort",
                                          "lanHttpPort", "stbPluginPath", "dailyLogKeepDays",
                                          "rendererHangSeconds", "startRetrySeconds",
                                          "driverJobFollowSeconds"};
// Keys of "sqlServer" a file from an older version may lack.
const std::set<std::string> kOptionalSqlServerKeys{"connectTimeoutSeconds"};

TEST(DeploymentSettings, EveryKeyIsRequiredAndErrorsNameItWithoutValues)
{
    const json base = committedFile();
    const std::vector<std::string> secrets = allValues(base);
    // Each entry pairs the key an error must name with a document broken at that key.
    std::vector<std::pair<std::string, json>> broken;
    for (const auto &[key, v] : base.items()) {
        // Required keys are removed one at a time. Every key, optional or not, also gets a value
        // of the wrong type: a number in place of a string, or the text "x" in place of anything
        // else, including the sqlServer object.
        if (!kOptionalKeys.count(key)) {
            json missing = base;
            missing.erase(key);
            broken.emplace_back(key, missing);
        }
        json wrongType = base;
        wrongType[key] = v.is_string() ? json(12345) : json("x");
        broken.emplace_back(key, wrongType);
    }
    // Inside sqlServer, the name the error must carry is "sqlServer." followed by the inner key.
    for (const auto &[key, v] : base["sqlServer"].items()) {
        if (kOptionalSqlServerKeys.count(key))
            continue;
        json missing = base;
        missing["sqlServer"].erase(key);
        broken.emplace_back("sqlServer." + key, missing);
    }
    // These values have the right type but a shape the parser must refuse for their key. An empty
    // loginServer or ansiCodePage counts as malformed.
    const std::vector<std::pair<std::string, std::string>> malformed{
        {"songServerSignKey", "3E7B9D1F5A2C8E4B6D0F1A3C5E7B9D2F"},
        {"songServerSignKey", "3e7b9d1f"},
        {"songServerAppId", "zz1f3a5e9b2d4f60a7e8c3b1d5f2a9e4"},
        {"yinChuangAccessCode", "7f3a9c2"},
        {"yinChuangCodeSuffix", "KtvLocal0012"},
        {"yinChuangCodeSuffix", "Ktv Local01"},
        {"memberCardDesIv", "1f2e3d4c5b6a79"},
        {"memberCardDesIv", "1f2e3d4c5b6a79zz"},
        {"loginServer", ""},
        {"ansiCodePage", ""},
        {"lanIdentity", "k7v2q9m4x"},
        {"lanIdentity", "K7V2Q9M4XE"},
    };
    for (const auto &[key, value] : malformed) {
        json j = base;
        j[key] = value;
        broken.emplace_back(key, j);
    }
    // 15 and 40 are accepted elsewhere, while 0, 601, a fraction and a numeric string must all
    // fail.
    for (const json &seconds : {json(0), json(-5), json(601), json(1.5), json("15")}) {
        json j = base;
        j["sqlServer"]["connectTimeoutSeconds"] = seconds;
        broken.emplace_back("sqlServer.connectTimeoutSeconds", j);
    }
    // The sequencer ports refuse -1, 65536 and a port given as text, yet accept 0, as the next
    // test shows.
    for (const std::string key : {"sequencerListenPort", "sequencerSendPort", "sequencerSetToolListenPort",
                                  "sequencerSetToolSendPort"}) {
        for (const json &port : {json(-1), json(65536), json("6001")}) {
            json j = base;
            j[key] = port;
            broken.emplace_back(key, j);
        }
    }
    // -1 and 3651 are refused, while 0 days is accepted in the next test.
    for (const json &days : {json(-1), json(3651), json("90")}) {
        json j = base;
        j["dailyLogKeepDays"] = days;
        broken.emplace_back("dailyLogKeepDays", j);
    }
    for (const json &seconds : {json(-1), json(3601), json(2.5), json("15")}) {
        json j = base;
        j["rendererHangSeconds"] = seconds;
        broken.emplace_back("rendererHangSeconds", j);
    }
    for (const json &seconds : {json(0), json(3601), json("10")}) {
        json j = base;
        j["startRetrySeconds"] = seconds;
        broken.emplace_back("startRetrySeconds", j);
    }
    for (const json &seconds : {json(-1), json(601), json(1.5), json("30")}) {
        json j = base;
        j["driverJobFollowSeconds"] = seconds;
        broken.emplace_back("driverJobFollowSeconds", j);
    }
    // Unlike the sequencer ports, these ports refuse 0 as well.
    for (const std::string key : {"mqttPort", "lanUdpPort", "lanHttpPort"}) {
        for (const int port : {0, 65536, -1}) {
            json j = base;
            j[key] = port;
            broken.emplace_back(key, j);
        }
    }

    // The error must quote the key, for example "mqttPort" with its quotes, and must contain none
    // of the gathered values.
    for (const auto &[key, doc] : broken) {
        const auto r = parseDeploymentSettings(doc.dump(), "deployment.json");
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_NE(r.error().find("\"" + key + "\""), std::string::npos) << key << ": " << r.error();
        for (const std::string &secret : secrets)
            EXPECT_EQ(r.error().find(secret), std::string::npos) << key << " error quotes a value";
    }
}

TEST(DeploymentSettings, TerminalSwitchesMayBeLeftOutAndTakeTheirDefaults)
{
    json j = committedFile();
    // With every optional key removed at once the file must still parse, and each field takes its
    // default.
    for (const auto &key : kOptionalKeys)
        j.erase(key);
    for (const auto &key : kOptionalSqlServerKeys)
        j["sqlServer"].erase(key);
    const auto absent = parseDeploymentSettings(j.dump(), "test");
    ASSERT_TRUE(absent.has_value()) << absent.error();
    EXPECT_EQ(absent->instanceSuffix, "");
    EXPECT_EQ(absent->shutdownCommand, "systemctl poweroff");
    EXPECT_EQ(absent->deviceMacOverride, "");
    EXPECT_FALSE(absent->unattendedMsgbox);
    EXPECT_EQ(absent->pageScreenshotFile, "");
    EXPECT_EQ(absent->updaterArchiveSha256, "");
    EXPECT_EQ(absent->deviceIpOverride, "");
    EXPECT_EQ(absent->lanUdpPort, 8993);
    EXPECT_EQ(absent->lanHttpPort, 8080);
    EXPECT_EQ(absent->stbPluginPath, "");
    EXPECT_EQ(absent->dailyLogKeepDays, 90);
    EXPECT_EQ(absent->rendererHangSeconds, 15);
    EXPECT_EQ(absent->startRetrySeconds, 10);
    EXPECT_EQ(absent->driverJobFollowSeconds, 30);
    EXPECT_EQ(absent->sqlServer.connectTimeoutSeconds, 15);

    // Given values override the defaults. 0 is accepted for dailyLogKeepDays, rendererHangSeconds,
    // driverJobFollowSeconds and sequencerListenPort, though the previous test shows
    // startRetrySeconds refuses it.
    j["instanceSuffix"] = "-counter2";
    j["shutdownCommand"] = "/sbin/poweroff --force";
    j["deviceMacOverride"] = "02:4B:54:56:00:02";
    j["unattendedMsgbox"] = true;
    j["pageScreenshotFile"] = "/tmp/cash.png";
    j["updaterArchiveSha256"] = std::string(64, 'a');
    j["dailyLogKeepDays"] = 0;
    j["rendererHangSeconds"] = 0; // the hang watch off
    j["startRetrySeconds"] = 3;
    j["driverJobFollowSeconds"] = 0; // bills counted printed once handed over
    j["sequencerListenPort"] = 0; // the make's own, as when left out
    j["sequencerSendPort"] = 6001;
    const auto given = parseDeploymentSettings(j.dump(), "test");
    ASSERT_TRUE(given.has_value()) << given.error();
    EXPECT_EQ(given->instanceSuffix, "-counter2");
    EXPECT_EQ(given->shutdownCommand, "/sbin/poweroff --force");
    EXPECT_EQ(given->deviceMacOverride, "02:4B:54:56:00:02");
    EXPECT_TRUE(given->unattendedMsgbox);
    EXPECT_EQ(given->pageScreenshotFile, "/tmp/cash.png");
    EXPECT_EQ(given->updaterArchiveSha256, std::string(64, 'a'));
    EXPECT_EQ(given->dailyLogKeepDays, 0);
    EXPECT_EQ(given->rendererHangSeconds, 0);
    EXPECT_EQ(given->startRetrySeconds, 3);
    EXPECT_EQ(given->driverJobFollowSeconds, 0);
    EXPECT_EQ(given->sequencerListenPort, 0);
    EXPECT_EQ(given->sequencerSendPort, 6001);
}

TEST(DeploymentSettings, DemoTerminalIsTheLocalWorldLoggedInAsTheCashier)
{
    // The demo file repeats every value of the committed one but its own
    // switches; a key added to one and not the other breaks the demo.
    std::ifstream in(programFolder() / "demo-terminal.json");
    // Parsing without exceptions lets a broken demo file fail the assertion instead of throwing.
    const json demo = json::parse(in, nullptr, false);
    ASSERT_FALSE(demo.is_discarded());
    const json base = committedFile();
    // Only these three keys may differ between the demo file and the committed file.
    const std::set<std::string> own{"deviceMacOverride", "instanceSuffix", "shutdownCommand"};
    for (const auto &[key, value] : base.items()) {
        ASSERT_TRUE(demo.contains(key)) << key;
        if (!own.count(key)) {
            EXPECT_EQ(demo[key], value) << key;
        }
    }
    // Equal sizes mean the demo has no key that the committed file lacks.
    EXPECT_EQ(demo.size(), base.size());
    const auto loaded = loadDeploymentSettings(programFolder() / "demo-terminal.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->deviceMacOverride, "02:4B:54:56:00:01");
    EXPECT_NE(loaded->instanceSuffix, "") << "the demo must not stop a terminal of the same user";
    EXPECT_EQ(loaded->shutdownCommand.rfind("/bin/echo ", 0), 0u) << "the demo never powers the PC off";
}

TEST(DeploymentSettings, FileProblemsAreReportedWithoutContent)
{
    TempDir dir;
    const auto missing = loadDeploymentSettings(dir / "deployment.json");
    ASSERT_FALSE(missing.has_value());
    // A missing file is reported with the word "missing".
    EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();

    // A syntax error right after a key value: the parser's own message would
    // quote the text around it.
    writeFile(dir / "deployment.json", R"({"songServerSignKey": "3e7b9d1f5a2c8e4b6d0f1a3c5e7b9d2f" oops})");
    const auto bad = loadDeploymentSettings(dir / "deployment.json");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("not valid JSON"), std::string::npos) << bad.error();
    // Neither the value before the error nor the stray word may appear in the message.
    EXPECT_EQ(bad.error().find("3e7b9d1f"), std::string::npos) << bad.error();
    EXPECT_EQ(bad.error().find("oops"), std::string::npos) << bad.error();

    // Valid JSON that is not an object is refused as well.
    writeFile(dir / "deployment.json", "[1, 2]");
    EXPECT_FALSE(loadDeploymentSettings(dir / "deployment.json").has_value());
    EXPECT_FALSE(loadDeploymentSettings(dir.path()).has_value()) << "a folder is not a settings file";
}

} // namespace
