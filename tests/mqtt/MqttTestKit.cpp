/*
 * Runs the shared test runtime for the MQTT tests and supplies the helpers they call. A gtest
 * global environment creates the one QCoreApplication and starts the daily log in a temporary
 * folder for the whole run. Around that sit byte-string builders and printers for comparing wire
 * bytes, a reader that gathers the daily log, and a runner that publishes through mosquitto_pub.
 * g_logFolder is the state shared between the environment and dailyLogText. It points at the
 * folder only between SetUp and TearDown, so dailyLogText returns an empty string outside that
 * window.
 */
#include "MqttTestKit.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace ktv::test {

namespace {

// Points into m_logDir of the environment below; null before SetUp and after TearDown, which
// dailyLogText checks before touching the folder.
const std::filesystem::path *g_logFolder = nullptr;

// The session runs on a Qt event loop; every test of this executable gets
// one application object, and the daily log goes to a temporary folder
// instead of next to the test binary.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static because QCoreApplication keeps referring to argc and argv for as long as it
        // lives, so they must outlive m_app.
        static int argc = 1;
        static char name[] = "ktv_mqtt_tests";
        static char *argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        m_logDir = std::make_unique<TempDir>();
        // Set only after the folder exists, so dailyLogText never sees a path whose directory is
        // not there yet.
        g_logFolder = &m_logDir->path();
        startDailyLog(m_logDir->path());
    }
    void TearDown() override
    {
        // The log stops before its folder is deleted and the pointer is cleared first, so nothing
        // writes into or reads from a removed directory; the application object goes last.
        stopDailyLog();
        g_logFolder = nullptr;
        m_logDir.reset();
        m_app.reset();
    }

private:
    std::unique_ptr<QCoreApplication> m_app;
    std::unique_ptr<TempDir> m_logDir;
};

// Registering at static initialisation makes the environment run for every test without each test
// file asking for it; gtest takes ownership of the object.
[[maybe_unused]] const auto *const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

std::string dailyLogText()
{
    if (!g_logFolder)
        return {};
    // A new writer for the same folder drains the old one first.
    startDailyLog(*g_logFolder);
    // Every .txt file in the folder counts, so a log split over several daily files is read whole.
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(*g_logFolder))
        if (e.path().extension() == ".txt")
            files.push_back(e.path());
    // Sorting the paths puts the files in name order, so the text comes back in the order of the
    // file names.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto &f : files)
        text += fromAnsi(readFile(f));
    return text;
}

std::string bytes(std::initializer_list<int> values)
{
    // Each value becomes one byte, so bytes({0x20, 0x02}) is the two-byte string 20 02; the tests
    // pass values from 0 to 255.
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

std::string hex(const std::string &data)
{
    std::string out;
    // Two hex digits plus the terminating zero fit in four chars.
    char buf[4];
    // Iterating as unsigned char keeps bytes above 0x7F from sign-extending, so 0xFF prints as
    // "FF".
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!out.empty())
            out += ' ';
        out += buf;
    }
    return out;
}

int mosquittoPub(int port, const std::string &topic, const std::string &message, int qos,
                 const std::vector<std::string> &extraArgs)
{
    // The process object is local, so a publisher still running when the function returns is
    // killed first.
    QProcess pub;
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(port), "-t", QString::fromStdString(topic),
                     "-m", QString::fromStdString(message), "-q", QString::number(qos)};
    for (const auto &a : extraArgs)
        args << QString::fromStdString(a);
    pub.start("mosquitto_pub", args);
    // -1 covers a missing or unstartable mosquitto_pub as well as a hung one, so callers can tell
    // it from an exit code of mosquitto_pub itself.
    if (!pub.waitForStarted(5000))
        return -1;
    bool finished = false;
    // The finished signal is delivered by the event loop that waitUntil runs, which lets Qt
    // sockets and timers in the test keep working while the publisher runs.
    QObject::connect(&pub, &QProcess::finished, [&] { finished = true; });
    // Either a delivered finished signal or a state already NotRunning ends the wait; after ten
    // seconds the process is killed and reaped for up to one second.
    if (!waitUntil([&] { return finished || pub.state() == QProcess::NotRunning; }, std::chrono::seconds(10))) {
        pub.kill();
        pub.waitForFinished(1000);
        return -1;
    }
    // A crash reports -1 instead of whatever exit code Qt holds for it.
    return pub.exitStatus() == QProcess::NormalExit ? pub.exitCode() : -1;
}

} // namespace ktv::test
