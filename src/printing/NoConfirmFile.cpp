#include "printing/NoConfirmFile.h"

#include "foundation/Encoding.h"
#include "foundation/JsonValue.h"
#include "printing/DurableFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace ktv {

namespace fs = std::filesystem;

namespace {

// The printer address comes from the cloud's settings; it must not be able
// to point the file anywhere but the working folder.
std::string safeFilePart(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == ':' || c == '-' || c == '_' || c >= 0x80;
        out += ok ? char(c) : '_';
    }
    return out;
}

// A whole file name: it stays a name inside the folder.
std::string safeFileName(std::string_view name)
{
    std::string out;
    for (unsigned char c : name)
        out += (c == '/' || c == '\\' || c < 0x20) ? '_' : char(c);
    if (out.empty() || out == "." || out == "..")
        out = "_";
    return out;
}

// A saved line must stay one line. Ids queued unchanged (types without an id
// table) may hold line breaks when a page sent pretty-printed JSON; such an
// id is written compact, which is the same JSON.
std::string oneLine(const std::string &line)
{
    if (line.find_first_of("\r\n") == std::string::npos)
        return line;
    const std::string key = lineKey(line);
    const std::string id = lineIdPart(line);
    const auto doc = parseJson(id);
    if (doc.is_discarded())
        return {};
    std::string out = key.substr(0, key.size() - id.size());
    out += doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += line.substr(key.size());
    return out;
}

} // namespace

std::string getNoConfirmFileName(std::string_view printerMode, std::string_view printerIp)
{
    if (printerMode != "0")
        return "网络打印机(" + safeFilePart(printerIp) + ")未确认.txt";
    return "USB打印机未确认.txt";
}

tl::expected<void, std::string> savePrintNoConfirmList(const fs::path &folder, const std::string &sysDate,
                                                       const std::vector<NoConfirmSnapshot> &snapshots)
{
    // Group by file, keeping the order in which the workers come.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> byFile;
    for (const NoConfirmSnapshot &s : snapshots) {
        const std::string name = safeFileName(s.fileName);
        if (!byFile.count(name))
            order.push_back(name);
        auto &lines = byFile[name];
        for (const std::string &line : s.lines) {
            std::string saved = oneLine(line);
            if (!saved.empty() && std::find(lines.begin(), lines.end(), saved) == lines.end())
                lines.push_back(std::move(saved));
        }
    }

    tl::expected<void, std::string> result;
    for (const std::string &name : order) {
        const fs::path file = folder / fs::path(name);
        const auto &lines = byFile[name];
        if (lines.empty()) {
            std::error_code ec;
            if (fs::remove(file, ec) && !syncFolder(folder) && result)
                result = tl::unexpected("cannot sync the folder of " + file.string());
            if (ec && result)
                result = tl::unexpected("cannot delete " + file.string());
            continue;
        }
        std::string bytes = toAnsi(sysDate) + "\r\n";
        for (const std::string &line : lines)
            bytes += toAnsi(line) + "\r\n";
        auto written = writeFileDurably(file, bytes);
        if (!written && result)
            result = written;
    }
    return result;
}

std::size_t reloadPrintNoConfirmList(TSafeList &queue, const fs::path &folder, std::string_view fileName,
                                     const std::string &sysDate)
{
    const fs::path file = folder / fs::path(safeFileName(fileName));
    std::size_t queued = 0;
    try {
        std::error_code ec;
        if (!fs::exists(file, ec))
            return 0;
        std::string bytes;
        {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream all;
            all << in.rdbuf();
            bytes = all.str();
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start <= bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            if (end == std::string::npos)
                end = bytes.size();
            std::string line = bytes.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(fromAnsi(line));
            start = end + 1;
        }
        // A file from another business day belongs to jobs the cloud has
        // long settled; loading it would confirm yesterday's bills.
        if (!lines.empty() && !lines.front().empty() && lines.front() == sysDate) {
            for (std::size_t i = 1; i < lines.size(); ++i)
                if (queue.PushLine(lines[i]))
                    ++queued;
        }
        // The file stays as it is: a crash before the next save must find
        // these jobs again, or the next poll would print the bills again.
        // The next save replaces it.
    } catch (...) {
        // Best effort: a file that cannot be read only costs the retries.
    }
    return queued;
}

} // namespace ktv
