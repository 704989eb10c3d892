/*
 * Parses Sysconf.ini bytes into an ordered list of section, key and value entries and answers
 * lookups from that list. read loads the whole file and hands it to fromBytes. fromBytes decodes
 * each line from the ANSI code page unless a UTF-8 byte order mark is present, tracks the current
 * section, and keeps every key=value line in file order. Lookups match names without regard to
 * ASCII case and take the first match, so a repeated key keeps its first value. sysconfValues maps
 * the known keys into SysconfValues, and ensureSysconfTemplate writes the starter file only when
 * none exists.
 */
#include "foundation/SysconfIni.h"

#include "foundation/DecimalText.h"
#include "foundation/Encoding.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ktv {

namespace {

// Only the six ASCII blank characters are stripped, so a multibyte UTF-8 blank stays part of the
// name or value.
std::string_view trimBlanks(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only A to Z are folded, so "Debug" matches "DEBUG", while the bytes of Chinese names must match
// exactly.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

SysconfIni SysconfIni::read(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return fromBytes(bytes.str());
}

SysconfIni SysconfIni::fromBytes(std::string_view bytes)
{
    // A file saved by an editor as UTF-8 announces itself with a byte order
    // mark; decoding that as the ANSI code page would garble every name.
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    const bool utf8 = bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom;
    if (utf8)
        bytes.remove_prefix(kUtf8Bom.size());

    SysconfIni ini;
    std::string section;
    std::size_t start = 0;
    // The <= makes the text after the last newline still get parsed, or the whole input when there
    // is no newline; with a trailing newline the extra pass sees an empty line and skips it.
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        const std::string_view raw = bytes.substr(start, end - start);
        start = end + 1;

        // Lines are split on the raw '\n' byte before decoding, and the CR left by CR LF endings
        // is removed by trimBlanks.
        const std::string decoded = utf8 ? std::string(raw) : fromAnsi(raw);
        const std::string_view line = trimBlanks(decoded);
        if (line.empty() || line.front() == ';' || line.substr(0, 2) == "//")
            continue;
        // A header without ']' is ignored and the previous section stays current; any text after
        // ']' is dropped.
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos)
                section = std::string(trimBlanks(line.substr(1, close - 1)));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        // The value is everything after the first '=', so "a=b=c" stores "b=c" under key "a".
        const std::string_view key = trimBlanks(line.substr(0, eq));
        if (key.empty())
            continue;
        // Entries above any header get an empty section name.
        ini.m_entries.push_back({section, std::string(key), std::string(trimBlanks(line.substr(eq + 1)))});
    }
    return ini;
}

const SysconfIni::Entry *SysconfIni::find(std::string_view section, std::string_view key) const
{
    for (const Entry &e : m_entries)
        if (sameName(e.section, section) && sameName(e.key, key))
            return &e;
    return nullptr;
}

bool SysconfIni::hasKey(std::string_view section, std::string_view key) const
{
    return find(section, key) != nullptr;
}

std::string SysconfIni::readString(std::string_view section, std::string_view key, const std::string &def) const
{
    const Entry *e = find(section, key);
    return e ? e->value : def;
}

int SysconfIni::readInteger(std::string_view section, std::string_view key, int def) const
{
    const Entry *e = find(section, key);
    int out = 0;
    if (!e || !parseDecimal(e->value, out))
        return def;
    return out;
}

double SysconfIni::readFloat(std::string_view section, std::string_view key, double def) const
{
    const Entry *e = find(section, key);
    double out = 0;
    // isfinite keeps a parsed infinity or NaN from replacing the default.
    if (!e || !parseDecimal(e->value, out) || !std::isfinite(out))
        return def;
    return out;
}

SysconfValues sysconfValues(const SysconfIni &ini)
{
    SysconfValues v;
    // Each field's own initial value is passed as the default, so a missing or unparsable key
    // leaves that value in place.
    v.showLog = ini.readInteger("调试", "显示日志", v.showLog);
    v.showDevTools = ini.readInteger("调试", "显示DevTools", v.showDevTools);
    v.yinChuangFoodApiUrl = ini.readString("调试", "音创酒水接口地址", v.yinChuangFoodApiUrl);
    v.debugWebUrl = ini.readString("调试", "调试网址", v.debugWebUrl);
    v.configZoomLevel = ini.readFloat("界面", "缩放比例", v.configZoomLevel);
    v.laiDianDevice = ini.readString("咨客", "是否安装了来电显示设备", v.laiDianDevice);
    v.cardDevice = ini.readString("咨客", "会员卡读卡器类型", v.cardDevice);
    return v;
}

SysconfValues readSysconf(const std::filesystem::path &path)
{
    return sysconfValues(SysconfIni::read(path));
}

const std::vector<std::string> &sysconfTemplateLines()
{
    static const std::vector<std::string> lines{
        "[咨客]",
        "是否安装了来电显示设备=0",
        "//0:未安装 1:已安装(需要将C://ShCti目录下的ShConfig.ini和ShIndex.ini配置文件拷贝到此目录下)",
    };
    return lines;
}

bool ensureSysconfTemplate(const std::filesystem::path &folder)
{
    std::string bytes;
    for (const std::string &line : sysconfTemplateLines())
        bytes += toAnsi(line) + "\r\n";
    // "x" opens only a file that does not exist yet, so a file created by
    // someone else in the meantime is never overwritten.
    std::FILE *f = std::fopen((folder / "Sysconf.ini").c_str(), "wbx");
    if (!f)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close result counts as well, because a failed close can lose bytes that fwrite had only
    // buffered.
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}

} // namespace ktv
