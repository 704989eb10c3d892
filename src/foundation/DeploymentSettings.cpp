/*
 * Turns deployment JSON text into a DeploymentSettings value and reports at most one error, naming
 * the source and the key. parseDeploymentSettings checks that the text is a JSON object, then
 * calls the Reader once per key in a fixed order. Every Reader read goes through member(), which
 * does nothing once a failure is recorded, so the first problem's message is the one returned.
 * After all reads, trailing slashes are trimmed from loginServer, and any stray exception becomes
 * a generic message. loadDeploymentSettings reads the whole file and passes its bytes to the
 * parser, with the path as the origin.
 */
#include "foundation/DeploymentSettings.h"

#include "foundation/JsonValue.h"

#include <fstream>
#include <sstream>

namespace ktv {

namespace {

using Json = nlohmann::ordered_json;

// Collects the first problem; every message names the key, never its value.
class Reader {
public:
    // The origin is copied into every message; an empty m_error means no failure has been recorded
    // yet.
    explicit Reader(std::string origin) : m_origin(std::move(origin)) {}

    bool failed() const { return !m_error.empty(); }
    const std::string &error() const { return m_error; }

    // A null value counts as missing. The returned pointer points into obj and stays valid only as
    // long as obj does. shownKey is the name used in messages, such as "sqlServer.user" for a
    // nested key.
    const Json *member(const Json &obj, const std::string &key, const std::string &shownKey)
    {
        if (failed())
            return nullptr;
        const auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) {
            fail(shownKey, "is missing");
            return nullptr;
        }
        return &*it;
    }

    // If the value is missing or not a string, out keeps its previous value.
    void text(const Json &obj, const std::string &key, std::string &out, const std::string &prefix = {})
    {
        const std::string shown = prefix + key;
        const Json *v = member(obj, key, shown);
        if (!v)
            return;
        if (!v->is_string()) {
            fail(shown, "must be a text");
            return;
        }
        out = v->get<std::string>();
    }

    // A key that may be left out: absent keeps `out` as it is.
    void optionalText(const Json &obj, const std::string &key, std::string &out)
    {
        // contains() is true for a key whose value is null, so "key": null is not treated as
        // absent: it reaches member() and fails as "is missing" instead of keeping the default.
        if (!failed() && obj.contains(key))
            text(obj, key, out);
    }

    void optionalBoolean(const Json &obj, const std::string &key, bool &out)
    {
        if (!failed() && obj.contains(key))
            boolean(obj, key, out);
    }

    // The empty check runs only after text() succeeded, so out already holds the empty string when
    // it fails. The message names the bare key, because this reader takes no prefix.
    void nonEmptyText(const Json &obj, const std::string &key, std::string &out)
    {
        text(obj, key, out);
        if (!failed() && out.empty())
            fail(key, "must not be empty");
    }

    // Length and characters are checked together. For example, with length 8, "0A1b2c3d" fails on
    // the upper-case 'A', and seven valid digits fail on length. out is assigned even when the
    // check fails.
    void hexText(const Json &obj, const std::string &key, std::size_t length, std::string &out)
    {
        text(obj, key, out);
        if (failed())
            return;
        bool ok = out.size() == length;
        for (char c : out)
            ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok)
            fail(key, "must be " + std::to_string(length) + " lower-case hexadecimal digits");
    }

    // c > ' ' excludes the space and control characters, and c < 0x7f excludes DEL. Bytes of 0x80
    // and above fail one test or the other, whether char is signed or unsigned.
    void asciiText(const Json &obj, const std::string &key, std::size_t length, std::string &out)
    {
        text(obj, key, out);
        if (failed())
            return;
        bool ok = out.size() == length;
        for (char c : out)
            ok = ok && c > ' ' && c < 0x7f;
        if (!ok)
            fail(key, "must be " + std::to_string(length) + " printable ASCII characters");
    }

    void port(const Json &obj, const std::string &key, int &out)
    {
        const Json *v = member(obj, key, key);
        if (!v)
            return;
        // is_number_integer rejects 8080.0. The range is checked on a long long before narrowing
        // to int, so 70000 is refused rather than truncated.
        if (!v->is_number_integer() || v->get<long long>() < 1 || v->get<long long>() > 65535) {
            fail(key, "must be a port number (1 to 65535)");
            return;
        }
        out = v->get<int>();
    }

    // A whole number from `low` to `high`.
    void integer(const Json &obj, const std::string &key, long long low, long long high, int &out,
                 const std::string &prefix = {})
    {
        const std::string shown = prefix + key;
        const Json *v = member(obj, key, shown);
        if (!v)
            return;
        // The same check as port() with caller-given bounds; the bounds of each call are within
        // int, so get<int> keeps the value.
        if (!v->is_number_integer() || v->get<long long>() < low || v->get<long long>() > high) {
            fail(shown, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
            return;
        }
        out = v->get<int>();
    }

    void optionalInteger(const Json &obj, const std::string &key, long long low, long long high, int &out,
                         const std::string &prefix = {})
    {
        if (!failed() && obj.contains(key))
            integer(obj, key, low, high, out, prefix);
    }

    void optionalPort(const Json &obj, const std::string &key, int &out)
    {
        if (!failed() && obj.contains(key))
            port(obj, key, out);
    }

    // Digits and lower-case letters only, of the given length.
    void markerText(const Json &obj, const std::string &key, std::size_t length, std::string &out)
    {
        text(obj, key, out);
        if (failed())
            return;
        // Same shape as hexText() but allows the letters a to z, so "abc123wxyz" passes at length
        // 10.
        bool ok = out.size() == length;
        for (char c : out)
            ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
        if (!ok)
            fail(key, "must be " + std::to_string(length) + " digits or lower-case letters");
    }

    void boolean(const Json &obj, const std::string &key, bool &out)
    {
        const Json *v = member(obj, key, key);
        if (!v)
            return;
        if (!v->is_boolean()) {
            fail(key, "must be true or false");
            return;
        }
        out = v->get<bool>();
    }

    void bytes8(const Json &obj, const std::string &key, std::array<std::uint8_t, 8> &out)
    {
        std::string hex;
        // hexText() guarantees exactly 16 lower-case hex digits, so each two-character stoi below
        // cannot throw. Pair i fills byte i; for example, "0a" becomes 10.
        hexText(obj, key, 16, hex);
        if (failed())
            return;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    }

    const Json *object(const Json &obj, const std::string &key)
    {
        const Json *v = member(obj, key, key);
        // A value that is present but of the wrong type also returns null, so the caller's block
        // is skipped with the error already recorded.
        if (v && !v->is_object()) {
            fail(key, "must be an object");
            return nullptr;
        }
        return v;
    }

private:
    void fail(const std::string &key, const std::string &problem)
    {
        // Later problems are dropped, so a caller always sees the first one.
        if (m_error.empty())
            m_error = "deployment settings " + m_origin + ": key \"" + key + "\" " + problem;
    }

    std::string m_origin;
    std::string m_error;
};

} // namespace

tl::expected<DeploymentSettings, std::string> parseDeploymentSettings(const std::string &jsonText,
                                                                      const std::string &origin)
{
    // The outer try turns any other exception (a type error, a failed allocation) into a message
    // that quotes nothing from the text.
    try {
        Json root;
        try {
            root = Json::parse(jsonText);
        } catch (const nlohmann::json::parse_error &e) {
            // The library's own message quotes the text around the fault,
            // which may be a key; give only the position.
            return tl::unexpected("deployment settings " + origin + ": not valid JSON (at byte " +
                                  std::to_string(e.byte) + ")");
        }
        // An array or scalar root is refused before any key is read.
        if (!root.is_object())
            return tl::unexpected("deployment settings " + origin + ": not a JSON object");

        DeploymentSettings s;
        // When several keys are bad, the error reported belongs to the earliest call in this
        // sequence.
        Reader r(origin);
        r.nonEmptyText(root, "loginServer", s.loginServer);
        r.nonEmptyText(root, "environment", s.environment);
        r.nonEmptyText(root, "mqttHost", s.mqttHost);
        r.port(root, "mqttPort", s.mqttPort);
        r.nonEmptyText(root, "updaterArchiveUrl", s.updaterArchiveUrl);
        r.nonEmptyText(root, "sequencerWebAppUrl", s.sequencerWebAppUrl);
        r.nonEmptyText(root, "wechatAuthUrl", s.wechatAuthUrl);
        r.hexText(root, "songServerAppId", 32, s.songServerAppId);
        r.hexText(root, "songServerSignKey", 32, s.songServerSignKey);
        r.hexText(root, "yinChuangAccessCode", 8, s.yinChuangAccessCode);
        r.asciiText(root, "yinChuangCodeSuffix", 11, s.yinChuangCodeSuffix);
        // Only checked to be a string; it may be empty here, since the length check is left to the
        // card worker.
        r.text(root, "memberCardDesKey", s.memberCardDesKey);
        r.bytes8(root, "memberCardDesIv", s.memberCardDesIv);
        r.nonEmptyText(root, "callerIdLibrary", s.callerIdLibrary);
        r.nonEmptyText(root, "memberCardLibrary", s.memberCardLibrary);
        // If sqlServer is missing or not an object, none of its members are read.
        if (const Json *sql = r.object(root, "sqlServer")) {
            r.text(*sql, "dataSource", s.sqlServer.dataSource, "sqlServer.");
            r.text(*sql, "catalog", s.sqlServer.catalog, "sqlServer.");
            r.text(*sql, "user", s.sqlServer.user, "sqlServer.");
            r.text(*sql, "password", s.sqlServer.password, "sqlServer.");
            r.text(*sql, "odbcDriver", s.sqlServer.odbcDriver, "sqlServer.");
            // Settings files from before the time-out existed have none.
            r.optionalInteger(*sql, "connectTimeoutSeconds", 1, SqlServerDefaults::kMaxConnectTimeoutSeconds,
                      s.sqlServer.connectTimeoutSeconds, "sqlServer.");
        }
        r.boolean(root, "acceptAnyCertificate", s.acceptAnyCertificate);
        r.nonEmptyText(root, "ansiCodePage", s.ansiCodePage);
        r.nonEmptyText(root, "broadcastAddress", s.broadcastAddress);
        r.nonEmptyText(root, "speechVoice", s.speechVoice);
        r.markerText(root, "lanIdentity", 10, s.lanIdentity);
        r.optionalText(root, "instanceSuffix", s.instanceSuffix);
        r.optionalText(root, "shutdownCommand", s.shutdownCommand);
        r.optionalText(root, "deviceMacOverride", s.deviceMacOverride);
        r.optionalBoolean(root, "unattendedMsgbox", s.unattendedMsgbox);
        r.optionalText(root, "pageScreenshotFile", s.pageScreenshotFile);
        r.optionalText(root, "updaterArchiveSha256", s.updaterArchiveSha256);
        r.optionalText(root, "deviceIpOverride", s.deviceIpOverride);
        r.optionalPort(root, "lanUdpPort", s.lanUdpPort);
        r.optionalPort(root, "lanHttpPort", s.lanHttpPort);
        r.optionalText(root, "stbPluginPath", s.stbPluginPath);
        r.optionalPort(root, "agentLanUdpPort", s.agentLanUdpPort);
        // 0 stands for the make's own port, as when the key is left out.
        r.optionalInteger(root, "sequencerListenPort", 0, 65535, s.sequencerListenPort);
        r.optionalInteger(root, "sequencerSendPort", 0, 65535, s.sequencerSendPort);
        r.optionalInteger(root, "sequencerSetToolListenPort", 0, 65535, s.sequencerSetToolListenPort);
        r.optionalInteger(root, "sequencerSetToolSendPort", 0, 65535, s.sequencerSetToolSendPort);
        r.optionalInteger(root, "dailyLogKeepDays", 0, DeploymentSettings::kMaxDailyLogKeepDays, s.dailyLogKeepDays);
        r.optionalInteger(root, "rendererHangSeconds", 0, DeploymentSettings::kMaxRendererHangSeconds,
                          s.rendererHangSeconds);
        r.optionalInteger(root, "startRetrySeconds", 1, DeploymentSettings::kMaxStartRetrySeconds,
                          s.startRetrySeconds);
        r.optionalInteger(root, "driverJobFollowSeconds", 0, DeploymentSettings::kMaxDriverJobFollowSeconds,
                          s.driverJobFollowSeconds);
        // Checked once after all reads. Optional keys left out keep the defaults already in s.
        if (r.failed())
            return tl::unexpected(r.error());

        // Paths are appended with their own leading "/".
        while (!s.loginServer.empty() && s.loginServer.back() == '/')
            s.loginServer.pop_back();
        // A value made only of slashes, such as "///", passes nonEmptyText but is empty after
        // trimming, so it is refused here.
        if (s.loginServer.empty())
            return tl::unexpected("deployment settings " + origin + ": key \"loginServer\" must not be empty");
        return s;
    } catch (const std::exception &) {
        // Gives no detail beyond the origin, so no value from the file can appear.
        return tl::unexpected("deployment settings " + origin + ": cannot be read");
    }
}

tl::expected<DeploymentSettings, std::string> loadDeploymentSettings(const std::filesystem::path &path)
{
    // The error_code overload returns false for an unreadable or missing path instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return tl::unexpected("deployment settings file " + path.string() + " is missing");
    // Binary mode hands the bytes to the parser unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tl::unexpected("deployment settings file " + path.string() + " cannot be opened");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Only bad() is checked. An empty file yields empty text, which then fails in the parser as
    // not valid JSON.
    if (in.bad())
        return tl::unexpected("deployment settings file " + path.string() + " cannot be read");
    // The path becomes the origin, so parse messages name the file.
    return parseDeploymentSettings(bytes.str(), path.string());
}

} // namespace ktv
