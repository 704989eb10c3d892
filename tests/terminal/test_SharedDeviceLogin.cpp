// The shell's device login with a program that records its steps, against
// the replacement cloud: the program's steps come in their order and only
// when the login reaches them, and each value of the flavour (what the
// terminal and the agent set differently) changes what the login does.

#include "LoginRig.h"

#include "foundation/JsonValue.h"
#include "shell/login/TDeviceLogin.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Each hook the login calls is appended to steps as text, so a test compares the whole order at
// once. loginBegins returns begins, which lets a row stop the login at its first step. The
// settings are held by reference, so the rig's sysset must outlive the program.
class RecordingProgram final : public DeviceLoginProgram {
public:
    explicit RecordingProgram(const TSysset &sysset) : m_sysset(sysset) {}

    bool loginBegins() override
    {
        steps.push_back("begins");
        return begins;
    }
    // The step text reads CurrentID at the moment of the call, so "replied CS0001" shows that the
    // login wrote the venue into the settings before calling this hook.
    void loginReplied(const Json &) override
    {
        // The venue is known to the settings by now.
        steps.push_back("replied " + m_sysset.CurrentID);
    }
    void printersArrived() override { steps.push_back("printers"); }
    void tokenTaken() override { steps.push_back("token"); }
    void loginAccepted() override { steps.push_back("accepted"); }
    // Records the device type the settings hold when the workers start: "workers 1" for the typed
    // PC and "workers -1" for the set-top box in the first test's rows.
    void startWorkers() override { steps.push_back("workers " + m_sysset.deviceType); }
    void showDevicePage(const std::string &type) override { steps.push_back("page " + type); }

    bool begins = true;
    std::vector<std::string> steps;

private:
    const TSysset &m_sysset;
};

// The refusal text set here is the one the set-top box row expects to see in the message box.
DeviceLoginFlavour baseFlavour()
{
    DeviceLoginFlavour flavour;
    flavour.productCode = "QV_EXE";
    flavour.setTopBoxRefusal = "set-top box refused";
    return flavour;
}

class SharedDeviceLoginTest : public WorldCloudTest {
protected:
    // World is started once for the whole suite, and its result is not checked here.
    static void SetUpTestSuite() { World::instance().start(); }
};

TEST_F(SharedDeviceLoginTest, TheProgramsStepsComeInOrderAndOnlyAsFarAsTheLoginGoes)
{
    // shown holds the message box texts, exits counts the host's exits, and loginsPosted counts
    // the /oauth/device requests the cloud received during this row.
    struct Row {
        const char *name;
        const char *mac;
        bool begins;
        std::vector<std::string> steps;
        std::vector<std::string> shown;
        int exits;
        std::size_t loginsPosted;
    };
    const std::vector<Row> rows = {
        {"typed PC", kCashierMac, true,
         {"begins", "replied CS0001", "printers", "token", "accepted", "workers 1", "page 1"}, {}, 0, 1},
        // The workers start before the refusal, as for every accepted login.
        {"set-top box", kSetTopBoxMac, true,
         {"begins", "replied CS0001", "printers", "token", "accepted", "workers -1"}, {"set-top box refused"}, 1, 1},
        {"program says not now", kCashierMac, false, {"begins"}, {}, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh rig for each row keeps the settings, token and host records of one row out of
        // the next.
        LoginRig rig(row.mac);
        RecordingProgram program(rig.sysset);
        program.begins = row.begins;
        TDeviceLogin login(rig.host, rig.context, *rig.mqttService, baseFlavour(), program);
        // Taking the last received id before the login makes received() count only this row's
        // requests; without it, earlier rows' logins would add to loginsPosted.
        const std::string after = "after=" + std::to_string(lastReceivedId());

        login.deviceLogin();

        EXPECT_EQ(program.steps, row.steps);
        EXPECT_EQ(rig.host.box.texts(), row.shown);
        EXPECT_EQ(rig.host.exits, row.exits);
        EXPECT_EQ(received("path=/oauth/device&" + after).size(), row.loginsPosted);
        EXPECT_TRUE(rig.host.pages.empty()) << "pages are the program's";
    }
}

// The updater is skipped only for the SXQ_EXE row with up-to-date version "6" and a redirect
// reporting Ver "6". An older Ver, a body that is not JSON, or an empty up-to-date version all
// still start it.
TEST_F(SharedDeviceLoginTest, TheUpdaterIsLeftOutOnlyWhenTheRedirectNamesTheUpToDateVersion)
{
    struct Row {
        const char *name;
        const char *product;
        const char *upToDate;
        std::string redirect;
        bool started;
    };
    const std::vector<Row> rows = {
        {"no up-to-date version", "QV_EXE", "", R"({"err":"0","Ver":"6"})", true},
        {"up to date", "SXQ_EXE", "6", R"({"err":"0","Ver":"6"})", false},
        {"older version", "SXQ_EXE", "6", R"({"err":"0","Ver":"5"})", true},
        {"redirect not JSON", "SXQ_EXE", "6", "<html></html>", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoginRig rig(kCashierMac);
        RecordingProgram program(rig.sysset);
        DeviceLoginFlavour flavour = baseFlavour();
        flavour.productCode = row.product;
        flavour.upToDateVersion = row.upToDate;
        TDeviceLogin login(rig.host, rig.context, *rig.mqttService, flavour, program);
        const std::string after = "after=" + std::to_string(lastReceivedId());
        scriptCloud("/redirect", {{"kind", "raw"}, {"body", row.redirect}});
        // The program file name is written into the updater call as "program=", which tells this
        // login's call apart from the second login's.
        rig.context.programFileName = "first";
        login.deviceLogin();

        const Json redirects = received("path=/redirect&" + after);
        ASSERT_FALSE(redirects.empty());
        EXPECT_EQ(redirects[0]["body"].value("SPD_ID", ""), row.product);

        // The updater runs detached: a second login that always starts it
        // marks when the first one's call would have been written.
        TDeviceLogin always(rig.host, rig.context, *rig.mqttService, baseFlavour(), program);
        rig.context.programFileName = "second";
        always.deviceLogin();
        // Matching on the prefix "program=<name> " including the trailing space keeps "first" from
        // matching a longer program name.
        const auto calledAs = [&](const std::string &program) {
            const auto calls = rig.updaterCalls();
            return std::any_of(calls.begin(), calls.end(),
                               [&](const std::string &c) { return c.rfind("program=" + program + " ", 0) == 0; });
        };
        ASSERT_TRUE(waitUntil([&] { return calledAs("second"); }, 10s));
        if (row.started)
            EXPECT_TRUE(waitUntil([&] { return calledAs("first"); }, 10s));
        else
            EXPECT_FALSE(calledAs("first"));
        if (row.started) {
            const auto calls = rig.updaterCalls();
            // Only the part before " build=" is compared, so the build text the updater receives
            // does not affect the check. The front call is the first login's, since it started
            // earlier.
            EXPECT_EQ(calls.front().substr(0, calls.front().find(" build=")),
                      std::string("program=first product=") + row.product);
        }
    }
}

TEST_F(SharedDeviceLoginTest, ALoginReplyWithoutATokenKeepsOrClearsTheHeldOneAsTheFlavourSays)
{
    // The reply names the venue and type but has no token, so it tests only what the flavour does
    // with a missing token.
    const std::string reply = R"({"err":"0","Current":{"ID":"CS0001","Name":"demo"},"Type":"1"})";
    // With takesEmptyToken false the held token "held" survives and no "token" step is recorded.
    // With true the token becomes empty and the step is recorded once.
    for (const bool takesEmptyToken : {false, true}) {
        SCOPED_TRACE(takesEmptyToken ? "takes an empty token" : "keeps the held token");
        LoginRig rig(kCashierMac);
        rig.api.setToken("held");
        RecordingProgram program(rig.sysset);
        DeviceLoginFlavour flavour = baseFlavour();
        flavour.takesEmptyToken = takesEmptyToken;
        TDeviceLogin login(rig.host, rig.context, *rig.mqttService, flavour, program);
        scriptCloud("/oauth/device", {{"kind", "raw"}, {"body", reply}});
        login.deviceLogin();

        EXPECT_EQ(rig.api.token(), takesEmptyToken ? "" : "held");
        EXPECT_EQ(std::count(program.steps.begin(), program.steps.end(), "token"), takesEmptyToken ? 1 : 0);
        EXPECT_EQ(program.steps.back(), "page 1") << "the login goes on either way";

        // A renewal keeps a token only when the cloud gives one.
        ASSERT_TRUE(login.setWebToken());
        EXPECT_FALSE(rig.api.token().empty());
        EXPECT_EQ(login.token(), rig.api.token());
        // With the tokenless reply scripted again, the renewal fails and the token from the
        // previous renewal stays in place.
        scriptCloud("/oauth/device", {{"kind", "raw"}, {"body", reply}});
        const std::string renewed = rig.api.token();
        EXPECT_FALSE(login.setWebToken());
        EXPECT_EQ(rig.api.token(), renewed);
    }
}

// A refused login without "msg" names the transport's failure, whichever
// program logs in (the login has no switch for it): an empty message box
// would tell the staff nothing.
TEST_F(SharedDeviceLoginTest, ARefusalWithoutAMessageNamesTheException)
{
    // With no "msg", the box shows a fixed network prompt followed by the Exception text in 【】.
    // With "msg", that text is shown as it is and the Exception is ignored.
    const struct Row {
        const char *name;
        const char *reply;
        const char *shown;
    } rows[] = {
        {"transport failure", R"({"err":"1","Exception":"timed out"})", "请检查网络连接！【timed out】"},
        {"the cloud's own message", R"({"err":"1","msg":"设备已停用","Exception":"x"})", "设备已停用"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LoginRig rig(kCashierMac);
        RecordingProgram program(rig.sysset);
        TDeviceLogin login(rig.host, rig.context, *rig.mqttService, baseFlavour(), program);
        scriptCloud("/oauth/device", {{"kind", "raw"}, {"body", row.reply}});
        login.deviceLogin();

        EXPECT_EQ(rig.host.box.texts(), std::vector<std::string>{row.shown});
        EXPECT_EQ(rig.host.exits, 1);
        // A refusal ends the login before loginAccepted, so no "accepted" step appears even though
        // the program never refused.
        EXPECT_EQ(std::count(program.steps.begin(), program.steps.end(), "accepted"), 0);
    }
}

TEST_F(SharedDeviceLoginTest, ARegistrationCarriesTheFlavoursDeviceFlag)
{
    for (const char *flag : {"0", "12"}) {
        SCOPED_TRACE(flag);
        LoginRig rig(freshMac());
        RecordingProgram program(rig.sysset);
        DeviceLoginFlavour flavour = baseFlavour();
        flavour.registrationFlag = flag;
        TDeviceLogin login(rig.host, rig.context, *rig.mqttService, flavour, program);
        // As in the first test, the id taken here limits received() to the single creation request
        // this row makes.
        const std::string after = "after=" + std::to_string(lastReceivedId());

        EXPECT_TRUE(login.createDevice("CS0001"));

        const Json created = received("path=/create/device&" + after);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0]["body"].value("Flag", ""), flag);
        EXPECT_EQ(created[0]["body"].value("Mac", ""), rig.sysset.deviceMac);
        // A successful registration shows nothing in the message box.
        EXPECT_TRUE(rig.host.box.calls().empty());
    }
}

} // namespace

namespace {

// Sets the process's time zone for one scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone)
    {
        // The old value is copied into a string before setenv runs, because the pointer getenv
        // returns may not stay valid once the variable is overwritten.
        if (const char *old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restoring or unsetting TZ and calling tzset again returns later tests to the zone the
    // process had before this scope.
    ~ScopedTimeZone()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // An empty optional means TZ was unset, which the destructor handles differently from TZ set
    // to some value.
    std::optional<std::string> m_old;
};

// Without the cloud's "ServerTime" the login time is the PC's true time, in
// the same Unix seconds the clock check and the cloud use, whatever zone the
// PC is set to: the venue check orders terminals by it.
TEST_F(SharedDeviceLoginTest, ALoginWithoutTheCloudsTimeTakesTheTrueTimeInAnyZone)
{
    // The zones cover UTC, a fixed zone eight hours ahead of UTC (POSIX writes the offset with the
    // opposite sign), and a zone with daylight-saving rules.
    for (const char *zone : {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0"}) {
        SCOPED_TRACE(zone);
        const ScopedTimeZone tz(zone);
        LoginRig rig(kCashierMac);
        RecordingProgram program(rig.sysset);
        TDeviceLogin login(rig.host, rig.context, *rig.mqttService, baseFlavour(), program);
        scriptCloud("/oauth/device",
                    {{"kind", "raw"}, {"body", R"({"err":"0","Current":{"ID":"CS0001","Name":"demo"},"Type":"1"})"}});
        const std::int64_t before = std::time(nullptr);
        login.deviceLogin();
        const std::int64_t after = std::time(nullptr);
        // The one-second margin on each side absorbs second boundaries between the reads. A login
        // time taken from local clock fields would be off by 28800 seconds under CST-8 and fail
        // here.
        EXPECT_GE(rig.sysset.deviceLoginTime, before - 1);
        EXPECT_LE(rig.sysset.deviceLoginTime, after + 1);
    }
}

} // namespace
