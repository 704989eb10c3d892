// The terminal as a program: `cash` started in a program folder of its own
// against the replacement cloud and a mosquitto broker, offscreen, with its
// message boxes on stdout. What the cloud received shows what it did.

#include "foundation/Encoding.h"
#include "support/CashProcess.h"
#include "support/CloudProcess.h"
#include "support/FreePort.h"
#include "support/MosquittoBroker.h"
#include "support/PictureText.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <csignal>
#include <iostream>
#include <thread>
#include <unistd.h>
#include <regex>

using namespace std::chrono_literals;
using ktv::test::CashProcess;
using ktv::test::ChildProcess;
using ktv::test::CloudProcess;
using ktv::test::readFile;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char *kCashierMac = "02:4B:54:56:00:01";
// A terminal under a loaded machine takes a while to bring up its browser.
constexpr auto kPageTimeout = 120s;
constexpr auto kExitTimeout = 60s;

class CashStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.lastError();
        cloud = std::make_unique<CloudProcess>(CloudProcess::Options{"PROD", "", broker.port()});
        ASSERT_TRUE(cloud->start()) << cloud->lastError();
    }

    CashProcess::Options options(const std::string &mac = kCashierMac)
    {
        CashProcess::Options o;
        o.cloudPort = cloud->port();
        o.mqttPort = broker.port();
        o.mac = mac;
        return o;
    }

    // Paths of the pages and files the cloud served, in order.
    std::vector<std::string> pagesRequested()
    {
        std::vector<std::string> out;
        const auto reply = cloud->adminGet("/received?kind=page");
        for (const auto &r : reply.json["data"])
            out.push_back(r["path"].get<std::string>());
        return out;
    }

    std::size_t loginsReceived() { return cloud->adminGet("/received?kind=login").json["data"].size(); }

    static bool contains(const std::vector<std::string> &list, const std::string &item)
    {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    static std::string joined(const std::vector<std::string> &list)
    {
        std::string out;
        for (const auto &item : list)
            out += item + " ";
        return out;
    }

    // Reads the program's stdout until a line starting with `prefix`;
    // fails the test with the program's stderr when none comes.
    static std::string expectLine(CashProcess &cash, const std::string &prefix, std::chrono::seconds timeout)
    {
        auto line = cash.process().waitForLine(prefix, timeout);
        EXPECT_TRUE(line.has_value()) << "no \"" << prefix << "\" line; stderr:\n" << cash.stderrText();
        return line.value_or("");
    }

    ktv::test::MosquittoBroker broker{{}, false};
    std::unique_ptr<CloudProcess> cloud;
};

TEST_F(CashStartTest, SecondStartBringsTheFirstBackAndLeavesWithoutAWindow)
{
    CashProcess first(options());
    ASSERT_TRUE(first.start()) << first.lastError();
    expectLine(first, "page loaded", kPageTimeout);

    CashProcess::Options again = options();
    again.instanceSuffix = first.instanceSuffix();
    CashProcess second(again);
    ASSERT_TRUE(second.start()) << second.lastError();
    EXPECT_EQ(second.waitForExit(kExitTimeout), std::optional<int>(0)) << second.stderrText();
    expectLine(second, "already running", 5s);
    expectLine(first, "window restored", 10s);
    // The second start neither logged in nor asked for a page.
    EXPECT_EQ(loginsReceived(), 1u);

    // Another instance name is another terminal: it starts.
    CashProcess other(options("02:4B:54:56:00:02"));
    ASSERT_TRUE(other.start()) << other.lastError();
    expectLine(other, "page loaded", kPageTimeout);
    EXPECT_TRUE(contains(pagesRequested(), "/?type=CPGL")) << joined(pagesRequested());
}

TEST_F(CashStartTest, ClockMoreThanAnHourFromTheCloudsEndsTheStart)
{
    const std::regex message("msgbox 0 本机当前时间为:(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}),请先设置正确的时间:"
                             "(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2})");
    struct Row {
        const char *name;
        long long offset;
        bool refused;
    };
    for (const Row &row : {Row{"cloud 3601 s ahead", 3601, true}, Row{"cloud 3601 s behind", -3601, true},
                           Row{"cloud 3600 s ahead", 3600, false}}) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(cloud->admin("/clock", {{"offset", row.offset}}).json["err"], "0");
        const std::size_t loginsBefore = loginsReceived();
        CashProcess cash(options());
        ASSERT_TRUE(cash.start()) << cash.lastError();
        if (!row.refused) {
            expectLine(cash, "page loaded", kPageTimeout);
            EXPECT_EQ(loginsReceived(), loginsBefore + 1);
            continue;
        }
        const std::string line = expectLine(cash, "msgbox ", kPageTimeout);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, message)) << line;
        const auto format = QStringLiteral("yyyy-MM-dd HH:mm");
        const QDateTime local = QDateTime::fromString(QString::fromStdString(m[1]), format);
        const QDateTime server = QDateTime::fromString(QString::fromStdString(m[2]), format);
        // Minutes shown: the difference is the offset to within a minute.
        EXPECT_LE(std::llabs(local.secsTo(server) - row.offset), 60) << line;
        // Shown in the venues' time (UTC+8), whatever the machine's zone.
        const QDateTime venueNow = QDateTime::currentDateTimeUtc().addSecs(28800);
        EXPECT_LE(std::llabs(local.secsTo(QDateTime(venueNow.date(), venueNow.time()))), 120)
            << "local time shown: " << line;
        EXPECT_EQ(cash.waitForExit(kExitTimeout), std::optional<int>(0)) << cash.stderrText();
        EXPECT_EQ(loginsReceived(), loginsBefore) << "a refused start must not log in";
    }
}

TEST_F(CashStartTest, UpdaterIsFetchedWhenMissingAndOnlyThen)
{
    const std::string archive = "/static/autoupdate.7z";
    {
        SCOPED_TRACE("missing: fetched, saved runnable, then the login");
        CashProcess::Options o = options();
        o.withUpdater = false;
        CashProcess cash(o);
        ASSERT_TRUE(cash.start()) << cash.lastError();
        expectLine(cash, "page loaded", kPageTimeout);
        EXPECT_TRUE(contains(pagesRequested(), archive)) << joined(pagesRequested());
        const auto updater = cash.folder() / "autoupdate";
        EXPECT_EQ(readFile(updater), readFile(std::filesystem::path(ChildProcess::toolsBinDir()) / "ktv-autoupdate"));
        EXPECT_EQ(::access(updater.c_str(), X_OK), 0) << "the updater must be runnable";
        EXPECT_EQ(loginsReceived(), 1u);
    }
    {
        SCOPED_TRACE("present: never fetched");
        const auto pagesBefore = pagesRequested();
        const auto fetchesBefore = std::count(pagesBefore.begin(), pagesBefore.end(), archive);
        CashProcess::Options o = options();
        CashProcess cash(o);
        ASSERT_TRUE(cash.start()) << cash.lastError();
        expectLine(cash, "page loaded", kPageTimeout);
        const auto pages = pagesRequested();
        EXPECT_EQ(std::count(pages.begin(), pages.end(), archive), fetchesBefore);
    }
    {
        SCOPED_TRACE("unreachable: the message names the address and the program ends before the login");
        CashProcess::Options o = options();
        o.withUpdater = false;
        const std::string missing = cloud->baseUrl() + "/static/no-such-updater.7z";
        o.deployment["updaterArchiveUrl"] = missing;
        const std::size_t loginsBefore = loginsReceived();
        CashProcess cash(o);
        ASSERT_TRUE(cash.start()) << cash.lastError();
        EXPECT_EQ(expectLine(cash, "msgbox ", kPageTimeout), "msgbox 0 无法访问外网或文件不存在" + missing);
        EXPECT_EQ(cash.waitForExit(kExitTimeout), std::optional<int>(0)) << cash.stderrText();
        EXPECT_EQ(loginsReceived(), loginsBefore);
        EXPECT_FALSE(std::filesystem::exists(cash.folder() / "autoupdate"));
        EXPECT_NE(cash.dailyLog().find("无法访问外网或文件不存在" + missing), std::string::npos);
    }
}

TEST_F(CashStartTest, DebugAddressReplacesTheDevicePageAndTheWindowIsPictured)
{
    CashProcess::Options o = options();
    const std::string debugPage = "/index.html?debug=1";
    o.sysconf = "[调试]\r\n调试网址=" + cloud->baseUrl() + debugPage + "\r\n";
    const auto picture = std::filesystem::temp_directory_path() / ("cash-e2e-" + std::to_string(::getpid()) + ".png");
    o.deployment["pageScreenshotFile"] = picture.string();
    CashProcess cash(o);
    ASSERT_TRUE(cash.start()) << cash.lastError();
    EXPECT_EQ(expectLine(cash, "page loaded", kPageTimeout), "page loaded " + cloud->baseUrl() + debugPage);
    const auto pages = pagesRequested();
    EXPECT_TRUE(contains(pages, debugPage)) << joined(pages);
    EXPECT_FALSE(contains(pages, "/?type=ZKSY")) << "the device page must not be loaded";

    // The window with the page, not the bare background.
    expectLine(cash, "screenshot", 60s);
    QImage shot(QString::fromStdString(picture.string()));
    std::filesystem::remove(picture);
    ASSERT_FALSE(shot.isNull());
    int differing = 0;
    const QRgb background = qRgb(0, 12, 40);
    for (int y = 0; y < shot.height(); y += 8)
        for (int x = 0; x < shot.width(); x += 8)
            differing += shot.pixel(x, y) != background;
    EXPECT_GT(differing, 100) << "the picture shows only the window's background";
}

std::size_t occurrences(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(CashStartTest, ACloudThatComesUpLateIsWaitedForAndThePageLoadsWithoutARestart)
{
    // A counter PC whose network comes up after the program: nothing
    // answers where the cloud will be until 15 s after the start.
    constexpr int kRetrySeconds = 5;
    const int port = ktv::test::freeLoopbackPort();
    CashProcess::Options o = options();
    o.cloudPort = port;
    o.deployment["startRetrySeconds"] = kRetrySeconds;
    const auto picture =
        std::filesystem::temp_directory_path() / ("cash-e2e-wait-" + std::to_string(::getpid()) + ".png");
    o.deployment["pageScreenshotFile"] = picture.string();
    const auto started = std::chrono::steady_clock::now();
    CashProcess cash(o);
    ASSERT_TRUE(cash.start()) << cash.lastError();

    // The window while it waits: the reason, the countdown and the way out,
    // read from its picture.
    expectLine(cash, "screenshot", kPageTimeout);
    // A copy: later pictures (the loaded page) replace the file.
    const auto waitPicture = std::filesystem::path(picture.string() + ".wait.png");
    std::filesystem::copy_file(picture, waitPicture, std::filesystem::copy_options::overwrite_existing);
    const std::string seen = ktv::test::readPictureText(waitPicture);
    EXPECT_NE(seen.find("请检查网络连接"), std::string::npos) << seen;
    EXPECT_NE(seen.find("秒后重试"), std::string::npos) << seen;
    EXPECT_NE(seen.find("退出程序"), std::string::npos) << seen;
    // Kept for a look when what was read is not what should be there.
    if (!HasFailure())
        std::filesystem::remove(waitPicture);
    else
        std::cout << "window picture kept: " << waitPicture << "\n";

    // At least one retry finds the cloud still away.
    std::this_thread::sleep_until(
        std::max(started + 15s, std::chrono::steady_clock::now() + std::chrono::seconds(kRetrySeconds + 2)));
    const auto cloudUp = std::chrono::steady_clock::now();
    CloudProcess late(CloudProcess::Options{"PROD", "", broker.port(), port});
    ASSERT_TRUE(late.start()) << late.lastError();
    expectLine(cash, "page loaded " + late.baseUrl() + "/?type=ZKSY", kPageTimeout);
    EXPECT_TRUE(cash.process().running());
    EXPECT_EQ(cash.process().linesRead().find("msgbox "), std::string::npos) << cash.process().linesRead();
    EXPECT_EQ(late.adminGet("/received?kind=login").json["data"].size(), 1u);

    // One daily-log line per wait, not one per second of the countdown.
    const std::string log = cash.dailyLog();
    const auto waits = occurrences(log, "等待网络后重试(" + std::to_string(kRetrySeconds) + "秒): 请检查网络连接！【");
    const auto awaySeconds = std::chrono::duration_cast<std::chrono::seconds>(cloudUp - started).count();
    EXPECT_GE(waits, 2u) << log;
    EXPECT_LE(waits, std::size_t(awaySeconds / kRetrySeconds + 1)) << log;
    EXPECT_EQ(occurrences(log, "云端连接中断"), 1u) << log;
    EXPECT_EQ(occurrences(log, "云端连接恢复"), 1u) << log;
    std::filesystem::remove(picture);
}

TEST_F(CashStartTest, RepeatedExitRequestsRunTheExitOnce)
{
    CashProcess cash(options());
    ASSERT_TRUE(cash.start()) << cash.lastError();
    expectLine(cash, "page loaded", kPageTimeout);
    // Two requests at once, as a page command and a failure could make them.
    ::kill(cash.process().pid(), SIGTERM);
    ::kill(cash.process().pid(), SIGTERM);
    EXPECT_EQ(cash.waitForExit(kExitTimeout), std::optional<int>(0)) << cash.stderrText();
    const std::string log = cash.dailyLog();
    const std::string marker = "doExitApp: push client off";
    std::size_t exits = 0;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        ++exits;
    EXPECT_EQ(exits, 1u) << log;
}

TEST_F(CashStartTest, ReadOnlyProgramFolderSendsEverythingWrittenToTheDataFolder)
{
    // As installed from the package: the program folder belongs to root, the
    // terminal writes in $XDG_DATA_HOME/ktv/cash.
    ktv::test::TempDir home;
    CashProcess::Options o = options();
    o.readOnlyFolder = true;
    o.withUpdater = false;
    o.environment.push_back("XDG_DATA_HOME=" + home.path().string());
    o.deployment["pageScreenshotFile"] = "window.png";
    CashProcess cash(o);
    ASSERT_TRUE(cash.start()) << cash.lastError();
    expectLine(cash, "page loaded", kPageTimeout);
    const std::filesystem::path data = home.path() / "ktv" / "cash";
    EXPECT_EQ(expectLine(cash, "screenshot", 60s), "screenshot " + (data / "window.png").string());
    ::kill(cash.process().pid(), SIGTERM);
    EXPECT_EQ(cash.waitForExit(kExitTimeout), std::optional<int>(0)) << cash.stderrText();

    const std::string today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    const std::string log = ktv::fromAnsi(readFile(data / (today + ".txt")));
    EXPECT_NE(log.find("page loaded"), std::string::npos) << log;
    EXPECT_NE(log.find("doExitApp: push client off"), std::string::npos) << log;
    const std::string sysconf = ktv::fromAnsi(readFile(data / "Sysconf.ini"));
    EXPECT_EQ(sysconf.rfind("[咨客]\r\n是否安装了来电显示设备=0\r\n", 0), 0u) << sysconf;
    EXPECT_FALSE(QImage(QString::fromStdString((data / "window.png").string())).isNull());
    EXPECT_TRUE(std::filesystem::exists(data / "autoupdate")) << "the updater is fetched into the data folder";

    // The program folder holds what was put there and nothing more.
    std::set<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(cash.folder()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"cash", "cash.err", "deployment.json", "loading.gif"}));
}

} // namespace

// The terminal writes its files in the code page the deployment names, and
// a name no converter knows ends the start with a message naming the key
// before anything is written in a code page nobody asked for.
TEST_F(CashStartTest, TheAnsiCodePageSettingIsTheOneFilesAreWrittenIn)
{
    {
        SCOPED_TRACE("a code page nobody knows");
        CashProcess::Options o = options();
        o.deployment["ansiCodePage"] = "NO-SUCH-CODE-PAGE";
        const std::size_t loginsBefore = loginsReceived();
        CashProcess cash(o);
        ASSERT_TRUE(cash.start()) << cash.lastError();
        EXPECT_EQ(cash.waitForExit(kExitTimeout), std::optional<int>(1)) << cash.stderrText();
        EXPECT_NE(cash.stderrText().find("key \"ansiCodePage\""), std::string::npos) << cash.stderrText();
        EXPECT_EQ(cash.stderrText().find("NO-SUCH-CODE-PAGE"), std::string::npos) << "errors name keys, not values";
        EXPECT_EQ(loginsReceived(), loginsBefore);
    }
    {
        SCOPED_TRACE("UTF-8 instead of GBK");
        CashProcess::Options o = options();
        o.deployment["ansiCodePage"] = "UTF-8";
        CashProcess cash(o);
        ASSERT_TRUE(cash.start()) << cash.lastError();
        expectLine(cash, "page loaded", kPageTimeout);
        // The settings template the terminal writes at its first start.
        const std::string sysconf = ktv::test::readFile(cash.folder() / "Sysconf.ini");
        EXPECT_EQ(sysconf.rfind("[咨客]\r\n是否安装了来电显示设备=0\r\n", 0), 0u) << "written in UTF-8 as the setting says";
        ::kill(cash.process().pid(), SIGTERM);
        EXPECT_EQ(cash.waitForExit(kExitTimeout), std::optional<int>(0)) << cash.stderrText();
    }
}
