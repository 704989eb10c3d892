#pragma once
// The values a deployment chooses: where the cloud, the broker and the file
// storage are, the keys agreed with the song systems and the card reader, the
// SQL Server defaults, the certificate policy and the ANSI code page. They
// come only from "deployment.json" next to the programs (the committed file
// points at the local replacement world); the program holds no value of its
// own, so a missing file is an error, not a silent fallback.
//
// Several of these are keys: nothing here prints or logs a value, and no error
// message quotes one. Keep it that way.

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ktv {

struct SqlServerDefaults {
    std::string dataSource;
    std::string catalog;
    std::string user;
    std::string password;
    // The ODBC driver the connection string names ("Driver=" + this).
    std::string odbcDriver;
    // The connect time-out: the driver's login time-out, and the time after
    // which (and a grace second) the page is answered whatever the driver
    // does. Whole seconds, 1 to kMaxConnectTimeoutSeconds.
    int connectTimeoutSeconds = 15;
    static constexpr int kMaxConnectTimeoutSeconds = 600;

    bool operator==(const SqlServerDefaults &) const = default;
};

struct DeploymentSettings {
    // Cloud login server (no trailing "/") and the API environment name; the
    // API base is loginServer + "/" + environment until the login redirects.
    std::string loginServer;
    std::string environment;
    // Broker used when the login's redirect names none.
    std::string mqttHost;
    int mqttPort = 0;
    // The 7z archive holding the updater program.
    std::string updaterArchiveUrl;
    // The sequencer agent's web application.
    std::string sequencerWebAppUrl;
    // Start of the WeChat authorisation address used as the fallback
    // registration QR code; the caller appends "%23/" + route, the state and
    // the fixed tail.
    std::string wechatAuthUrl;
    // Song server: application id and signing key (32 lower-case hex each).
    std::string songServerAppId;
    std::string songServerSignKey;
    // YinChuang: the access code used until the system tells us one (8 lower-
    // case hex) and the 11-character suffix the code is derived with.
    std::string yinChuangAccessCode;
    std::string yinChuangCodeSuffix;
    // Member cards: DES key (8 characters; the card worker checks the length)
    // and initialisation vector (16 hex digits in the file).
    std::string memberCardDesKey;
    std::array<std::uint8_t, 8> memberCardDesIv{};
    // The desk devices' vendor libraries: the caller-id voice card and the
    // member-card reader, loaded at run time (a bare name is looked for on
    // the library search path, a path is taken as it stands).
    std::string callerIdLibrary;
    std::string memberCardLibrary;
    // The page's SQL Server connection before it sets its own.
    SqlServerDefaults sqlServer;
    // Venues behind intercepting proxies may have to accept any certificate.
    bool acceptAnyCertificate = false;
    // iconv name of the PC's ANSI code page.
    std::string ansiCodePage;
    // Where LAN broadcasts go; loopback in the local replacement world.
    std::string broadcastAddress;
    // espeak-ng voice the terminal speaks with; "cmn-latn-pinyin" is the one
    // that speaks Chinese characters as Mandarin.
    std::string speechVoice;
    // The marker every terminal of the system puts in its LAN identity
    // datagrams (ten digits or lower-case letters); datagrams with another
    // marker are not ours.
    std::string lanIdentity;

    // The terminal's own switches. These may be left out of the file; they
    // then take the value shown.
    // Appended to the single-instance name, so two program folders (tests,
    // a demo of two counters) can each run one terminal on one desktop.
    std::string instanceSuffix;          // ""
    // Program and arguments that power the PC off, split at blanks and run
    // without a shell.
    std::string shutdownCommand = "systemctl poweroff";
    // The MAC the terminal logs in with instead of its adapter's; empty: the
    // adapter's. Lets a demo or a test be any device of a venue.
    std::string deviceMacOverride;       // ""
    // Unattended runs (end-to-end tests): every message box is written to
    // stdout and answered with its default button instead of being shown.
    bool unattendedMsgbox = false;
    // When set, the terminal saves a picture of its window here once the
    // first page has loaded (demos on machines without a screen).
    std::string pageScreenshotFile;      // ""
    // Lower-case hex SHA-256 of the updater archive at updaterArchiveUrl.
    // The terminal installs no updater it cannot check; the build writes
    // the digest of the demo world's archive into the copies next to the
    // programs.
    std::string updaterArchiveSha256;    // ""
    // The LAN address the terminal reports and sends its datagrams from
    // instead of its adapter's; empty: the adapter's. Lets several demo or
    // test terminals share one machine on distinct loopback addresses.
    std::string deviceIpOverride;        // ""
    // The LAN identity exchange (UDP) and the local print and relay
    // service (HTTP). Every terminal of a LAN must use the same UDP port.
    int lanUdpPort = 8993;
    int lanHttpPort = 8080;
    // The set-top-box component: a shared library exporting OperationRoom
    // and SendCaptions. Empty: none installed (set-top boxes get nothing).
    std::string stbPluginPath;           // ""
    // The sequencer agent's LAN identity exchange (UDP); the agents of a
    // LAN share it, apart from the terminals'.
    int agentLanUdpPort = 8994;
    // The sequencers' ports; 0: the venue's make's own. Tests move them.
    int sequencerListenPort = 0;
    int sequencerSendPort = 0;
    int sequencerSetToolListenPort = 0;
    int sequencerSetToolSendPort = 0;
    // Daily logs older than this many days are removed (at start and at
    // each new day); 0 keeps them all.
    int dailyLogKeepDays = 90;
    static constexpr int kMaxDailyLogKeepDays = 3650;
    // A page renderer that has not run a tiny script for this many seconds
    // is ended and the page reloaded in a new one; 0 turns the watch off.
    int rendererHangSeconds = 15;
    static constexpr int kMaxRendererHangSeconds = 3600;
    // A start (or login) that cannot reach the cloud or finds no network
    // waits this many seconds, counting down on the window, and tries again.
    int startRetrySeconds = 10;
    static constexpr int kMaxStartRetrySeconds = 3600;
    // A bill on a driver printer counts as printed once its print-system
    // job completed; a job still waiting this long on a queue without
    // trouble (a slow printer) counts as printed then. 0: a bill counts as
    // printed once it is handed to the print system.
    int driverJobFollowSeconds = 30;
    static constexpr int kMaxDriverJobFollowSeconds = 600;

    bool operator==(const DeploymentSettings &) const = default;
};

// Read the settings file. Every key is required; the error names the file and
// the key that is missing or ill-formed, never a value. Does not throw.
[[nodiscard]] tl::expected<DeploymentSettings, std::string>
loadDeploymentSettings(const std::filesystem::path &path);

// The same from JSON text (`origin` names the source in messages).
[[nodiscard]] tl::expected<DeploymentSettings, std::string>
parseDeploymentSettings(const std::string &jsonText, const std::string &origin);

} // namespace ktv
