#pragma once
// Sysconf.ini, the terminal's local settings file: an INI file whose bytes are
// in the PC's ANSI code page. Sections "[name]", lines "key=value"; blanks
// around names and values are dropped; lines starting with ";" or "//" are
// comments. Section and key names compare without regard to ASCII case, and
// the first occurrence wins, as with the Windows INI functions. A missing or
// unreadable file reads as empty, so every lookup gives its default.
// Read on the main thread at window creation; the object is a plain value.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class SysconfIni {
public:
    // Read and decode the file (UTF-8 in memory).
    static SysconfIni read(const std::filesystem::path &path);
    // Parse file bytes already read.
    static SysconfIni fromBytes(std::string_view bytes);

    bool hasKey(std::string_view section, std::string_view key) const;
    std::string readString(std::string_view section, std::string_view key, const std::string &def) const;
    // A value that is not a decimal 32-bit integer gives the default.
    int readInteger(std::string_view section, std::string_view key, int def) const;
    // A value that is not a decimal number gives the default.
    double readFloat(std::string_view section, std::string_view key, double def) const;

private:
    struct Entry {
        std::string section;
        std::string key;
        std::string value;
    };
    const Entry *find(std::string_view section, std::string_view key) const;

    std::vector<Entry> m_entries;
};

// The values the terminal takes from Sysconf.ini, defaults filled in.
struct SysconfValues {
    // [调试]
    int showLog = 0;          // "显示日志": non-zero shows the on-screen log
    int showDevTools = 0;     // "显示DevTools": non-zero opens the developer tools
    std::string yinChuangFoodApiUrl; // "音创酒水接口地址"
    std::string debugWebUrl;         // "调试网址": shown instead of the device-type page
    // [界面]
    double configZoomLevel = 0; // "缩放比例"
    // [咨客]
    std::string laiDianDevice = "0"; // "是否安装了来电显示设备": "1" caller-id card fitted
    std::string cardDevice = "0";    // "会员卡读卡器类型": member card reader type
};

SysconfValues readSysconf(const std::filesystem::path &path);
SysconfValues sysconfValues(const SysconfIni &ini);

// When `folder` holds no "Sysconf.ini", create it with the three-line
// template in the ANSI code page, lines ended by CR LF. An existing file is
// never touched. Returns true when it wrote the file; write errors are not
// reported otherwise.
bool ensureSysconfTemplate(const std::filesystem::path &folder);

// The template's lines (UTF-8).
const std::vector<std::string> &sysconfTemplateLines();

} // namespace ktv
