#include "foundation/DailyLog.h"

#include "foundation/Encoding.h"
#include "foundation/ProgramFolder.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace ktv {

namespace {
// An idle writer looks for work at least this often; a queued line wakes it
// at once.
constexpr std::chrono::milliseconds kIdleWait{100};
} // namespace

TLogThread::TLogThread(std::filesystem::path folder, const Clock &clock)
    : m_folder(std::move(folder)), m_clock(clock)
{
    m_thread = std::thread([this] { execute(); });
}

TLogThread::~TLogThread()
{
    Terminate();
}

void TLogThread::add(std::string text)
{
    fQueue.Push(std::move(text));
}

void TLogThread::Terminate()
{
    fQueue.Close();
    if (m_thread.joinable())
        m_thread.join();
}

std::filesystem::path TLogThread::currentFile() const
{
    return m_folder / (m_clock.now().toString(QStringLiteral("yyyy-MM-dd")).toStdString() + ".txt");
}

void TLogThread::setKeepDays(int days)
{
    m_keepDays = days < 0 ? 0 : days;
    m_pruneAsked = true;
}

void TLogThread::pruneIfDue(const QDate &today)
{
    if (!m_pruneAsked.exchange(false) && m_prunedOn == today)
        return;
    m_prunedOn = today;
    pruneDailyLogs(m_folder, today, m_keepDays);
}

void TLogThread::execute()
{
    std::string text;
    for (;;) {
        if (m_pruneAsked)
            pruneIfDue(m_clock.now().date());
        if (fQueue.WaitPop(text, kIdleWait)) {
            if (!text.empty())
                writeLine(text);
            continue;
        }
        if (fQueue.Closed() && fQueue.Count() == 0)
            return;
    }
}

namespace {
// Texts from the cloud and the page end up in log lines (a parameter id, a
// reply's message). A line break inside one would start a line of its own,
// one that looks like a genuine entry with a time of the sender's choosing;
// written as the two characters "\r" and "\n" the event stays one line.
std::string oneLine(const std::string &text)
{
    if (text.find_first_of("\r\n") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}
} // namespace

void TLogThread::writeLine(const std::string &text)
{
    try {
        const QDateTime now = m_clock.now();
        if (m_keepDays > 0)
            pruneIfDue(now.date());
        const auto path = m_folder / (now.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + ".txt");
        std::string line =
            toAnsi(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() + "\t" + oneLine(text));
        line += "\r\n";
        std::FILE *f = std::fopen(path.c_str(), "ab");
        if (!f) {
            ++m_dropped;
            return;
        }
        const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
        const bool closed = std::fclose(f) == 0;
        if (ok && closed)
            ++m_written;
        else
            ++m_dropped;
    } catch (...) {
        // A line that cannot be written is lost; the writer goes on.
        ++m_dropped;
    }
}

std::size_t pruneDailyLogs(const std::filesystem::path &folder, const QDate &today, int keepDays)
{
    if (keepDays <= 0 || !today.isValid())
        return 0;
    const QDate oldestKept = today.addDays(1 - keepDays);
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return 0;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        // "yyyy-MM-dd.txt" and nothing else: the program folder holds the
        // settings, the debug store and the unconfirmed jobs too.
        if (name.size() != 14 || name.compare(10, 4, ".txt") != 0)
            continue;
        const QDate date = QDate::fromString(QString::fromStdString(name.substr(0, 10)), QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid() || date >= oldestKept)
            continue;
        std::error_code removeError;
        if (it->is_regular_file(removeError) && std::filesystem::remove(it->path(), removeError))
            ++removed;
    }
    return removed;
}

namespace {
std::mutex g_logLock;
std::unique_ptr<TLogThread> logThread;
} // namespace

void startDailyLog(std::filesystem::path folder, const Clock &clock)
{
    std::unique_ptr<TLogThread> old;
    {
        std::lock_guard lock(g_logLock);
        old = std::move(logThread);
        logThread = std::make_unique<TLogThread>(std::move(folder), clock);
    }
}

void setDailyLogKeepDays(int days)
{
    std::lock_guard lock(g_logLock);
    if (!logThread)
        logThread = std::make_unique<TLogThread>(programFolder(), SystemClock::instance());
    logThread->setKeepDays(days);
}

void stopDailyLog()
{
    std::unique_ptr<TLogThread> old;
    {
        std::lock_guard lock(g_logLock);
        old = std::move(logThread);
    }
    // Destruction drains and joins outside the lock so other threads can go on
    // calling Log (their lines start a new writer or are lost at exit).
}

void Log(std::string_view msg)
{
    std::lock_guard lock(g_logLock);
    if (!logThread)
        logThread = std::make_unique<TLogThread>(programFolder(), SystemClock::instance());
    logThread->add(std::string(msg));
}

void LogFmt(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, ap2);
        out.assign(buf.data(), static_cast<std::size_t>(n));
    }
    va_end(ap2);
    Log(out);
}

} // namespace ktv
