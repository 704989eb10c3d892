/*
 * Runs a private cupsd for printing tests, with its configuration, spool, logs and backends under
 * the fixture's temporary folder. start checks unavailableReason, lays out the folders and a
 * cups-pdf settings file named after the instance in /etc/cups, starts cupsd on a free loopback
 * port, retrying until lpstat answers, and then creates the PDF queue with lpadmin. Later queries
 * and queue changes shell out to the CUPS client tools with -h address(), each argument passed
 * through shellQuoted. Script queues get numbered backends in the fixture's own backend folder,
 * and stop ends cupsd and removes the settings file.
 */
#include "support/CupsServer.h"

#include "support/MosquittoBroker.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <system_error>
#include <thread>

namespace ktv::test {

namespace fs = std::filesystem;

namespace {

constexpr const char *kCupsPdfBackend = "/usr/lib/cups/backend/cups-pdf";
constexpr const char *kCupsPdfPpd = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd";
// cups-pdf reads its settings only from this folder, which is why start writes the instance's file
// here and stop deletes it.
constexpr const char *kCupsPdfConfigFolder = "/etc/cups";

std::string findProgram(const char *name)
{
    // The first executable match in this order wins; empty when none is found, which
    // unavailableReason reports.
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Runs a command line of fixed words (no outside input) and returns what it
// printed on stdout and stderr.
std::string capture(const std::string &command, int *status = nullptr)
{
    std::string out;
    // stderr is merged in, so a failing tool's message lands in the captured text.
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    // status gets pclose's raw wait status, so 0 means the command exited with 0; -1 means popen
    // failed.
    const int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

std::string shellQuoted(const std::string &s)
{
    std::string q = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int jobNumber(const fs::path &file)
{
    static const std::regex job(R"(job_(\d+))");
    std::smatch m;
    const std::string name = file.filename().string();
    // The first "job_" followed by digits in the file name: a name holding job_12 gives 12, one
    // without gives 0.
    return std::regex_search(name, m, job) ? std::stoi(m[1]) : 0;
}

} // namespace

CupsServer::CupsServer(std::string queueName)
    : m_queue(std::move(queueName)), m_instance("ktvtest-" + std::to_string(::getpid()))
{
}

CupsServer::~CupsServer()
{
    stop();
}

std::string CupsServer::unavailableReason()
{
    // An empty result means every check passed; otherwise the first failing check, in this order,
    // names the reason.
    if (findProgram("cupsd").empty() || findProgram("lpadmin").empty())
        return "cupsd or lpadmin is not installed (packages cups-daemon, cups-client)";
    if (::access(kCupsPdfPpd, R_OK) != 0)
        return "the cups-pdf driver is not installed (package printer-driver-cups-pdf)";
    if (::geteuid() != 0)
        return "cupsd runs the cups-pdf backend only as root, and cups-pdf reads its settings only from /etc/cups";
    if (::access(kCupsPdfBackend, F_OK) != 0)
        return "the cups-pdf backend is missing";
    return {};
}

bool CupsServer::start()
{
    // A second start while cupsd runs changes nothing.
    if (m_process.running())
        return true;
    m_error = unavailableReason();
    if (!m_error.empty())
        return false;

    // The scheduler's filters run as "lp": they must reach the folders.
    std::error_code ec;
    fs::permissions(m_dir.path(), fs::perms(0755), ec);
    for (const char *sub : {"etc", "spool", "cache", "state", "log", "out", "pdf-spool", "backend-out"})
        fs::create_directories(m_dir / sub, ec);
    // Both output folders are open to every user, so whichever account a backend runs as can write
    // there.
    fs::permissions(outFolder(), fs::perms(0777), ec);
    fs::permissions(backendOutFolder(), fs::perms(0777), ec);
    // The scheduler's programs are the system's, except for the backends:
    // a folder of our own holds cups-pdf and the tests' script backends.
    const fs::path serverBin = m_dir / "serverbin";
    fs::create_directories(serverBin / "backend", ec);
    // Errors go to ec and are not checked, so links already made by an earlier start are simply
    // left.
    for (const char *sub : {"filter", "cgi-bin", "daemon", "notifier", "monitor", "driver"})
        fs::create_symlink(fs::path("/usr/lib/cups") / sub, serverBin / sub, ec);
    fs::create_symlink(kCupsPdfBackend, serverBin / "backend" / "cups-pdf", ec);
    // cupsd keeps the filters' temporary files here; it must be the group's.
    fs::create_directories(m_dir / "tmp", ec);
    if (const group *lp = ::getgrnam("lp"))
        (void)::chown((m_dir / "tmp").c_str(), 0, lp->gr_gid);
    // 01770 gives owner and group full access, with the sticky bit so files can be removed only by
    // their owner.
    fs::permissions(m_dir / "tmp", fs::perms(01770), ec);

    m_instanceConf = fs::path(kCupsPdfConfigFolder) / ("cups-pdf-" + m_instance + ".conf");
    // Out and AnonDirName name the same folder, so jobs with and without a known user end up where
    // waitDocuments scans.
    writeFile(m_instanceConf, "Out " + outFolder().string() + "\nAnonDirName " + outFolder().string() + "\nSpool " +
                                  (m_dir / "pdf-spool").string() + "\nLog " + (m_dir / "log").string() +
                                  "\nGrp root\nLogType 3\n");
    // Only the file's existence is checked, since the folder needs root to be written.
    if (!fs::exists(m_instanceConf)) {
        m_error = "cannot write " + m_instanceConf.string();
        return false;
    }

    // Up to five attempts, each on a new free port, since another process may take the port
    // between choosing it and cupsd binding it.
    for (int attempt = 0; attempt < 5 && !m_process.running(); ++attempt) {
        m_port = freeLoopbackPort();
        // Each attempt rewrites both configuration files for its port; the location lets every
        // client in and no authentication is asked.
        writeFile(m_dir / "etc" / "cupsd.conf",
                  "Listen 127.0.0.1:" + std::to_string(m_port) +
                      "\nLogLevel debug\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        const fs::path d = m_dir.path();
        writeFile(d / "etc" / "cups-files.conf",
                  "ServerRoot " + (d / "etc").string() + "\nRequestRoot " + (d / "spool").string() +
                      "\nCacheDir " + (d / "cache").string() + "\nStateDir " + (d / "state").string() +
                      "\nTempDir " + (d / "tmp").string() + "\nAccessLog " + (d / "log" / "access_log").string() +
                      "\nErrorLog " + (d / "log" / "error_log").string() + "\nPageLog " +
                      (d / "log" / "page_log").string() + "\nPrintcap " + (d / "state" / "printcap").string() +
                      "\nServerBin " + (d / "serverbin").string() + "\nDataDir /usr/share/cups\nUser lp\nGroup lp\nSystemGroup root\n");
        // -f keeps cupsd in the foreground, so the pid ChildProcess holds is the scheduler itself;
        // -c and -s point it at the two files.
        if (!m_process.start({findProgram("cupsd"), "-f", "-c", (d / "etc" / "cupsd.conf").string(), "-s",
                              (d / "etc" / "cups-files.conf").string()},
                             (d / "log" / "stderr").string())) {
            m_error = "cannot start cupsd: " + m_process.lastError();
            return false;
        }
        // Ready once it answers; gone when the port was taken meanwhile.
        bool ready = false;
        // Up to 100 checks 100 ms apart, about 10 s per attempt; ready means lpstat -r exited 0
        // without saying "not running".
        for (int i = 0; i < 100 && !ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int status = 0;
            const std::string out = capture("lpstat -h " + shellQuoted(address()) + " -r", &status);
            ready = status == 0 && out.find("not running") == std::string::npos;
            // Signal 0 only tests that the pid still exists; a cupsd that has already exited ends
            // the wait early.
            if (!ready && ::kill(m_process.pid(), 0) != 0)
                break;
        }
        // stop() reaps it, so running() turns false and the loop tries the next port.
        if (!ready)
            m_process.stop();
    }
    if (!m_process.running()) {
        // The message carries both cupsd's stderr and its error log.
        m_error = "cupsd did not start: " + readFile(m_dir / "log" / "stderr") + errorLog();
        return false;
    }
    return runLpadmin();
}

bool CupsServer::runLpadmin()
{
    int status = 0;
    // -E enables the queue and has it accept jobs; the device URI cups-pdf:/<instance> pairs it
    // with the instance's settings file written in start.
    const std::string out = capture("lpadmin -h " + shellQuoted(address()) + " -p " + shellQuoted(m_queue) +
                                        " -E -v " + shellQuoted("cups-pdf:/" + m_instance) + " -P " + shellQuoted(kCupsPdfPpd),
                                    &status);
    if (status != 0) {
        m_error = "lpadmin failed: " + out;
        return false;
    }
    return true;
}

namespace {

// Script backends are named by their queue's position: a URI scheme takes
// letters and digits only.
std::string scriptScheme(std::size_t index)
{
    // Position 0 gives ktvscript0, both the backend file's name and that queue's URI scheme.
    return "ktvscript" + std::to_string(index);
}

} // namespace

bool CupsServer::setQueueScript(const std::string &name, const std::string &body)
{
    const auto it = std::find(m_scriptQueues.begin(), m_scriptQueues.end(), name);
    if (it == m_scriptQueues.end()) {
        m_error = "no script queue " + name;
        return false;
    }
    // The backend file is found by the queue's position in m_scriptQueues, so the name must have
    // been recorded first.
    const fs::path backend = m_dir / "serverbin" / "backend" / scriptScheme(std::size_t(it - m_scriptQueues.begin()));
    const fs::path next = backend.string() + ".new";
    // Run without arguments the scheduler asks which devices it finds.
    writeFile(next, "#!/bin/sh\nif [ $# -eq 0 ]; then exit 0; fi\n" + body + "\n");
    std::error_code ec;
    fs::permissions(next, fs::perms(0755), ec);
    fs::rename(next, backend, ec);
    if (ec) {
        m_error = "cannot write the backend " + backend.string();
        return false;
    }
    return true;
}

bool CupsServer::addScriptQueue(const std::string &name, const std::string &body)
{
    // Recorded before the script is written because setQueueScript looks the name up; its index
    // fixes the scheme. On failure the name stays recorded.
    m_scriptQueues.push_back(name);
    if (!setQueueScript(name, body))
        return false;
    int status = 0;
    const std::string scheme = scriptScheme(m_scriptQueues.size() - 1);
    // Unlike the PDF queue no PPD is given; the device URI is <scheme>:/<name>.
    const std::string out = capture("lpadmin -h " + shellQuoted(address()) + " -p " + shellQuoted(name) + " -E -v " +
                                        shellQuoted(scheme + ":/" + name),
                                    &status);
    if (status != 0) {
        m_error = "lpadmin failed: " + out;
        return false;
    }
    return true;
}

bool CupsServer::enableQueue(const std::string &name)
{
    int status = 0;
    // On failure lastError holds the tool's output.
    const std::string out = capture("cupsenable -h " + shellQuoted(address()) + " " + shellQuoted(name), &status);
    if (status != 0)
        m_error = "cupsenable failed: " + out;
    return status == 0;
}

std::size_t CupsServer::pendingJobs(const std::string &queue) const
{
    const std::string out = capture("lpstat -h " + shellQuoted(address()) + " -o " + shellQuoted(queue));
    // lpstat -o prints one line per queued job, so the newline count is the job count; an empty
    // queue gives 0.
    return std::size_t(std::count(out.begin(), out.end(), '\n'));
}

std::string CupsServer::queueAlerts(const std::string &queue) const
{
    const std::string out = capture("lpstat -h " + shellQuoted(address()) + " -l -p " + shellQuoted(queue));
    const std::size_t at = out.find("Alerts:");
    if (at == std::string::npos)
        return {};
    const std::size_t end = out.find('\n', at);
    // 7 is the length of "Alerts:"; the rest of that line without leading spaces, e.g. "Alerts:
    // none" gives "none". Empty when lpstat prints no such line.
    std::string alerts = out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    while (!alerts.empty() && alerts.front() == ' ')
        alerts.erase(alerts.begin());
    return alerts;
}

// Sets CUPS_SERVER in this process, replacing any value, so CUPS client calls and children started
// afterwards reach this server.
void CupsServer::setEnvironment() const
{
    ::setenv("CUPS_SERVER", address().c_str(), 1);
}

void CupsServer::stop()
{
    m_process.stop();
    // The settings file is removed once; clearing the path makes later calls, including the
    // destructor's, skip it.
    if (!m_instanceConf.empty()) {
        std::error_code ec;
        fs::remove(m_instanceConf, ec);
        m_instanceConf.clear();
    }
}

std::string CupsServer::errorLog() const
{
    return readFile(m_dir / "log" / "error_log");
}

std::size_t CupsServer::pendingJobs() const
{
    // Counts queued jobs on every queue of this server, which waitDocuments uses to tell finished
    // files.
    const std::string out = capture("lpstat -h " + shellQuoted(address()) + " -o");
    return std::size_t(std::count(out.begin(), out.end(), '\n'));
}

std::vector<fs::path> CupsServer::waitDocuments(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<fs::path> files;
    for (;;) {
        files.clear();
        std::error_code ec;
        // Each pass rescans from empty; only .pdf files count, and an unreadable folder yields
        // none.
        for (const auto &entry : fs::directory_iterator(outFolder(), ec))
            if (entry.path().extension() == ".pdf")
                files.push_back(entry.path());
        // cups-pdf has finished a file when its job has left the queue.
        if ((files.size() >= count && pendingJobs() == 0) || std::chrono::steady_clock::now() >= deadline)
            break;
        // 200 ms between scans; at the deadline whatever was found is returned, possibly fewer
        // than count.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Ordered by the job number in the name, so files follow job order; names without a number
    // come first.
    std::sort(files.begin(), files.end(),
              [](const fs::path &a, const fs::path &b) { return jobNumber(a) < jobNumber(b); });
    return files;
}

} // namespace ktv::test
