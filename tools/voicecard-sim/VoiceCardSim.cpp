// A caller-id voice card driver with no card behind it. It exports the
// driver's functions with C linkage; what its lines do comes from a control
// file, and every call is recorded in a log file, so a test or the demo can
// make lines ring and hang up and see which channels the terminal asked
// about.
//
// KTV_VOICECARD_SIM_CONTROL names the control file (UTF-8 JSON). It is read
// again whenever it changes (write a temporary file and rename it over the
// old one, so a reader never sees half a file); a file that does not parse
// leaves the previous control in force. Members, all optional:
//
//   "channels"    SsmGetMaxCh's answer (default 4)
//   "direction"   direction of every channel not listed in "lines"
//                 (0 incoming only, 1 outgoing only, 2 both; default 0)
//   "startError"  when not empty, SsmStartCti fails and SsmGetLastErrMsg
//                 gives this text
//   "codePage"    iconv name of the code page texts are handed out in
//                 (default "GBK"), as a card driver on a Chinese PC does
//   "lines"       [{"channel": n, "direction": d, "directionKnown": false,
//                   "state": "idle" | "ringing" | "talking" | <number>,
//                   "callerId": "13812345678"}, ...]
//                 "directionKnown" false makes SsmGetAutoCallDirection
//                 answer 0 (no valid direction); states are 0, 2 and 3; an
//                 empty "callerId" means the number has not arrived.
//
// Without a control file the card has four idle incoming channels.
//
// KTV_VOICECARD_SIM_LOG names a file to which one line per call is appended:
// "<thread id> <call> <arguments...>", with the calls
//   start <config file> <index file> <result>
//   lasterr
//   maxch <result>
//   direction <channel> <result> <direction>
//   state <channel> <result>
//   callerid <channel> <result>
//   close
// Both variables are read by SsmStartCti (and by the first call of any
// function before it), so a test sets them before the terminal starts the
// card.

#include <nlohmann/json.hpp>

#include <iconv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

struct Line {
    int direction = 0;
    bool directionKnown = true;
    int state = 0;
    std::string callerId;
};

struct Control {
    int channels = 4;
    int direction = 0;
    std::string startError;
    std::string codePage = "GBK";
    std::map<int, Line> lines;
};

struct FileStamp {
    ino_t inode = 0;
    off_t size = -1;
    long long mtimeNs = -1;
    bool operator==(const FileStamp &) const = default;
};

std::mutex g_lock;
bool g_configured = false;
std::string g_controlPath;
std::string g_logPath;
FILE *g_log = nullptr;
FileStamp g_stamp;
Control g_control;

std::string envText(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void configure()
{
    g_controlPath = envText("KTV_VOICECARD_SIM_CONTROL");
    const std::string logPath = envText("KTV_VOICECARD_SIM_LOG");
    if (logPath != g_logPath || !g_log) {
        if (g_log)
            std::fclose(g_log);
        g_log = nullptr;
        g_logPath = logPath;
        if (!g_logPath.empty())
            g_log = std::fopen(g_logPath.c_str(), "a");
    }
    g_stamp = FileStamp{};
    g_control = Control{};
    g_configured = true;
}

int stateValue(const nlohmann::json &state)
{
    if (state.is_number_integer())
        return state.get<int>();
    const std::string name = state.is_string() ? state.get<std::string>() : std::string();
    if (name == "ringing")
        return 2;
    if (name == "talking")
        return 3;
    return 0;
}

bool parseControl(const std::string &text, Control &out)
try {
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return false;
    Control c;
    c.channels = root.value("channels", c.channels);
    c.direction = root.value("direction", c.direction);
    c.startError = root.value("startError", c.startError);
    c.codePage = root.value("codePage", c.codePage);
    if (const auto lines = root.find("lines"); lines != root.end() && lines->is_array()) {
        for (const auto &item : *lines) {
            if (!item.is_object() || !item.contains("channel") || !item["channel"].is_number_integer())
                continue;
            Line line;
            line.direction = item.value("direction", c.direction);
            line.directionKnown = item.value("directionKnown", true);
            if (item.contains("state"))
                line.state = stateValue(item["state"]);
            line.callerId = item.value("callerId", std::string());
            c.lines[item["channel"].get<int>()] = line;
        }
    }
    out = std::move(c);
    return true;
} catch (const nlohmann::json::exception &) {
    // A member of the wrong type: the file is refused like one that does
    // not parse.
    return false;
}

// Re-read the control file when it changed. Caller holds g_lock.
void refresh()
{
    if (!g_configured)
        configure();
    if (g_controlPath.empty())
        return;
    struct stat st {};
    FileStamp stamp;
    if (::stat(g_controlPath.c_str(), &st) == 0) {
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    if (stamp == g_stamp)
        return;
    std::ifstream in(g_controlPath, std::ios::binary);
    if (!in)
        return;
    std::ostringstream text;
    text << in.rdbuf();
    if (parseControl(text.str(), g_control))
        g_stamp = stamp;
}

void record(const std::string &line)
{
    if (!g_log)
        return;
    std::fprintf(g_log, "%ld %s\n", static_cast<long>(::syscall(SYS_gettid)), line.c_str());
    std::fflush(g_log);
}

// UTF-8 to the control's code page; the text as it is when iconv cannot.
std::string toCodePage(const std::string &utf8)
{
    iconv_t cd = ::iconv_open(g_control.codePage.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return utf8;
    std::string out(utf8.size() * 4 + 4, '\0');
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size();
    char *dst = out.data();
    std::size_t outLeft = out.size();
    const std::size_t rc = ::iconv(cd, &in, &inLeft, &dst, &outLeft);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        return utf8;
    out.resize(out.size() - outLeft);
    return out;
}

// Copy into a caller's buffer of `size` bytes, always terminated.
int copyOut(const std::string &text, char *buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return 0;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

const Line *lineOf(int channel)
{
    if (channel < 0 || channel >= g_control.channels)
        return nullptr;
    static thread_local Line fallback;
    if (auto it = g_control.lines.find(channel); it != g_control.lines.end())
        return &it->second;
    fallback = Line{};
    fallback.direction = g_control.direction;
    return &fallback;
}

// A driver unloaded without SsmCloseCti (a card that never started) leaves
// no open log behind.
__attribute__((destructor)) void closeLogAtUnload()
{
    if (g_log)
        std::fclose(g_log);
    g_log = nullptr;
}

} // namespace

#define VOICECARD_EXPORT extern "C" __attribute__((visibility("default")))

VOICECARD_EXPORT int SsmStartCti(const char *configFile, const char *indexFile)
{
    std::lock_guard lock(g_lock);
    configure();
    refresh();
    const int result = g_control.startError.empty() ? 0 : -1;
    record("start " + std::string(configFile ? configFile : "") + " " + (indexFile ? indexFile : "") + " " +
           std::to_string(result));
    return result;
}

VOICECARD_EXPORT int SsmGetLastErrMsg(char *buffer)
{
    std::lock_guard lock(g_lock);
    refresh();
    record("lasterr");
    copyOut(toCodePage(g_control.startError), buffer, 200);
    return 0;
}

VOICECARD_EXPORT int SsmGetMaxCh()
{
    std::lock_guard lock(g_lock);
    refresh();
    record("maxch " + std::to_string(g_control.channels));
    return g_control.channels;
}

VOICECARD_EXPORT int SsmGetAutoCallDirection(int channel, int *direction)
{
    std::lock_guard lock(g_lock);
    refresh();
    const Line *line = lineOf(channel);
    const int result = line && line->directionKnown ? 1 : 0;
    if (result == 1 && direction)
        *direction = line->direction;
    record("direction " + std::to_string(channel) + " " + std::to_string(result) + " " +
           std::to_string(line ? line->direction : -1));
    return result;
}

VOICECARD_EXPORT int SsmGetChState(int channel)
{
    std::lock_guard lock(g_lock);
    refresh();
    const Line *line = lineOf(channel);
    const int result = line ? line->state : -1;
    record("state " + std::to_string(channel) + " " + std::to_string(result));
    return result;
}

VOICECARD_EXPORT int SsmGetCallerId(int channel, char *buffer)
{
    std::lock_guard lock(g_lock);
    refresh();
    const Line *line = lineOf(channel);
    int result = -1;
    if (line)
        result = copyOut(toCodePage(line->callerId), buffer, 100);
    else if (buffer)
        buffer[0] = '\0';
    record("callerid " + std::to_string(channel) + " " + std::to_string(result));
    return result;
}

VOICECARD_EXPORT int SsmCloseCti()
{
    std::lock_guard lock(g_lock);
    record("close");
    if (g_log)
        std::fclose(g_log);
    g_log = nullptr;
    g_configured = false;
    return 0;
}
