/*
 * Runs one cash program under test in its own temporary folder. The constructor fills an unset
 * suffix and ports with fresh values. prepare places the program, loading.gif and optionally the
 * updater there and writes a deployment.json that points every server at loopback. start runs
 * prepare if it has not succeeded, then launches through /usr/bin/env with offscreen Qt settings,
 * optionally with a read-only folder. stop and waitForExit pass through to the child process, and
 * the readers take the program's outputs from the folder.
 */
#include "support/CashProcess.h"

#include "foundation/Encoding.h"
#include "support/MosquittoBroker.h"

#include <QDate>

#include <atomic>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ktv::test {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The pid keeps parallel test processes apart and the counter keeps instances in one process
// apart, e.g. "-test-4242-0" then "-test-4242-1".
std::string uniqueSuffix()
{
    static std::atomic<int> counter{0};
    return "-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// A hard link where the file system allows (the program is large), else a
// copy; either way the program sees this folder as its own.
bool placeFile(const fs::path &from, const fs::path &to, std::string &error)
{
    std::error_code ec;
    // Linking fails across file systems or when the target exists; the copy then overwrites.
    fs::create_hard_link(from, to, ec);
    if (!ec)
        return true;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        error = "cannot place " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace

CashProcess::CashProcess(Options options) : m_options(std::move(options))
{
    if (m_options.instanceSuffix.empty())
        m_options.instanceSuffix = uniqueSuffix();
    if (m_options.lanUdpPort == 0)
        m_options.lanUdpPort = freeUdpPort();
    if (m_options.lanHttpPort == 0)
        m_options.lanHttpPort = freeLoopbackPort();
}

CashProcess::~CashProcess()
{
    stop(std::chrono::seconds(10));
    // The folder must be writable again to be removed.
    if (m_options.readOnlyFolder && ::getuid() != 0) {
        std::error_code ec;
        fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

bool CashProcess::prepare()
{
    const fs::path bin = ChildProcess::toolsBinDir();
    const fs::path folder = m_dir.path();
    const std::string &program = m_options.program;
    if (!placeFile(bin / program, folder / program, m_error) ||
        !placeFile(bin / "loading.gif", folder / "loading.gif", m_error))
        return false;
    if (m_options.withUpdater) {
        std::error_code ec;
        // The updater is always copied, never linked, and is renamed; without an overwrite option
        // the copy fails if the file already exists.
        fs::copy_file(bin / "ktv-autoupdate", folder / "autoupdate", ec);
        if (ec) {
            m_error = "cannot place the updater: " + ec.message();
            return false;
        }
    }

    std::ifstream committed(bin / "deployment.json");
    // Parsing without exceptions means a missing or unreadable file is reported the same way as
    // bad JSON.
    Json deployment = Json::parse(committed, nullptr, false);
    if (deployment.is_discarded()) {
        m_error = "the committed deployment.json does not parse";
        return false;
    }
    const std::string cloud = "http://127.0.0.1:" + std::to_string(m_options.cloudPort);
    deployment["loginServer"] = cloud;
    deployment["updaterArchiveUrl"] = cloud + "/static/autoupdate.7z";
    deployment["sequencerWebAppUrl"] = cloud + "/shixuqi/v1/dist/index.html";
    deployment["mqttHost"] = "127.0.0.1";
    deployment["mqttPort"] = m_options.mqttPort;
    deployment["deviceMacOverride"] = m_options.mac;
    deployment["instanceSuffix"] = m_options.instanceSuffix;
    deployment["unattendedMsgbox"] = true;
    deployment["deviceIpOverride"] = m_options.deviceIp;
    deployment["lanUdpPort"] = m_options.lanUdpPort;
    deployment["lanHttpPort"] = m_options.lanHttpPort;
    deployment["broadcastAddress"] = m_options.broadcastAddress;
    // Nothing in a test may power the machine off.
    deployment["shutdownCommand"] = "/bin/true";
    // Test-supplied entries go last, so they override anything set above; each top-level key is
    // replaced whole.
    for (const auto &[key, value] : m_options.deployment.items())
        deployment[key] = value;
    writeFile(folder / "deployment.json", deployment.dump(2));

    // Written with toAnsi, matching the fromAnsi used when the daily log is read back.
    if (m_options.sysconf)
        writeFile(folder / "Sysconf.ini", toAnsi(*m_options.sysconf));
    m_prepared = true;
    return true;
}

bool CashProcess::start()
{
    // A failed prepare is tried again on the next start.
    if (!m_prepared && !prepare())
        return false;
    std::vector<std::string> argv{"/usr/bin/env", "QT_QPA_PLATFORM=offscreen",
                                  "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-first-run "
                                  "--disable-background-networking --disable-component-update --disable-sync"};
    if (::getuid() == 0)
        argv.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    argv.insert(argv.end(), m_options.environment.begin(), m_options.environment.end());
    if (m_options.readOnlyFolder) {
        // As root, a private mount namespace lets the folder be bind-mounted read-only for this
        // process alone; the script's $0 is the folder path appended last.
        if (::getuid() == 0) {
            // unshare and sh exec in turn: the process started is the program.
            argv.insert(argv.end(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", m_dir.path().string()});
        } else {
            // Its stderr file is made while the folder may still be written.
            if (!fs::exists(m_dir.path() / (m_options.program + ".err")))
                writeFile(m_dir.path() / (m_options.program + ".err"), "");
            std::error_code ec;
            fs::permissions(m_dir.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove, ec);
        }
    }
    // The program path goes last, so env runs it directly, or the script runs it through exec
    // "$@".
    argv.push_back((m_dir.path() / m_options.program).string());
    if (!m_process.start(argv, (m_dir.path() / (m_options.program + ".err")).string())) {
        m_error = m_process.lastError();
        return false;
    }
    return true;
}

void CashProcess::stop(std::chrono::milliseconds grace)
{
    m_process.stop(grace);
}

std::optional<int> CashProcess::waitForExit(std::chrono::milliseconds timeout)
{
    return m_process.waitForExit(timeout);
}

std::string CashProcess::dailyLog() const
{
    // The name uses today's date, so a run that crosses midnight reads only the new day's file.
    const std::string name = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString() + ".txt";
    return fromAnsi(readFile(m_dir.path() / name));
}

std::string CashProcess::stderrText() const
{
    return readFile(m_dir.path() / (m_options.program + ".err"));
}

} // namespace ktv::test
