#include "printing/PrintedJournal.h"

#include "foundation/JsonValue.h"
#include "printing/DurableFile.h"
#include "printing/NoConfirmFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace ktv {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoConfirmSuffix = "未确认.txt";
constexpr std::string_view kJournalSuffix = "已打印未确认.log";

std::string dumpLine(const json &array)
{
    return array.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// One job whatever the flags that only say how it was asked for: the
// ticket printed by hand, or after its card swipe, comes back from the poll
// without them, and is still the same ticket on the same paper.
std::string jobKey(std::string_view billType, std::string_view idText, const json &idValue)
{
    std::string key(billType);
    key += '\x1f';
    if (!idValue.is_object()) {
        key += idText;
        return key;
    }
    json doc = idValue;
    for (const char *flag : {"Hand", "YiShuaKa"})
        if (doc.contains(flag))
            doc[flag] = "";
    key += doc.dump(-1, ' ', false, json::error_handler_t::replace);
    return key;
}

std::string jobKeyOfText(std::string_view billType, std::string_view id)
{
    return jobKey(billType, id, parseJson(id));
}

std::string jobKey(std::string_view billType, const PrintJobId &id)
{
    return jobKey(billType, id.text(), id.value());
}

// A business day of a busy kitchen writes a few megabytes; a file far past
// that is not ours to trust and is read as empty.
constexpr std::uintmax_t kMaxJournalBytes = 64u * 1024 * 1024;

std::string readAll(const fs::path &file)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxJournalBytes)
        return {};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A record line: ["printed"|"confirmed", billType, id] or ["day", date].
// Anything else, a torn line above all, gives an empty kind.
struct Record {
    std::string kind;
    std::string billType;
    std::string id;
};

Record parseRecord(std::string_view line)
{
    const json doc = parseJson(line);
    Record r;
    if (!doc.is_array() || doc.empty() || !doc[0].is_string())
        return r;
    for (const auto &part : doc)
        if (!part.is_string())
            return r;
    const std::string kind = doc[0].get<std::string>();
    if (kind == "day" && doc.size() == 2) {
        r.kind = kind;
        r.id = doc[1].get<std::string>();
    } else if ((kind == "printed" || kind == "confirmed") && doc.size() == 3) {
        r.kind = kind;
        r.billType = doc[1].get<std::string>();
        r.id = doc[2].get<std::string>();
    }
    return r;
}

} // namespace

std::string getPrintedJournalFileName(std::string_view printerMode, std::string_view printerIp)
{
    std::string name = getNoConfirmFileName(printerMode, printerIp);
    if (name.size() >= kNoConfirmSuffix.size() &&
        name.compare(name.size() - kNoConfirmSuffix.size(), kNoConfirmSuffix.size(), kNoConfirmSuffix) == 0)
        name.resize(name.size() - kNoConfirmSuffix.size());
    name += kJournalSuffix;
    return name;
}

std::shared_ptr<PrintedJournal> PrintedJournal::open(const fs::path &folder, std::string_view fileName,
                                                     const std::string &sysDate, std::string *openError)
{
    std::shared_ptr<PrintedJournal> journal(new PrintedJournal());
    std::string name(fileName);
    std::replace(name.begin(), name.end(), '/', '_');
    journal->m_file = folder / fs::path(name);
    if (openError)
        openError->clear();

    try {
        const std::string bytes = readAll(journal->m_file);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < bytes.size()) {
            const std::size_t end = bytes.find('\n', start);
            // A line without its end is the one being written when the
            // power went: what it meant never reached the disk whole.
            if (end == std::string::npos)
                break;
            lines.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        // Another business day's jobs were settled by the cloud long ago;
        // confirming them again would only confuse its lists.
        const bool sameDay =
            !sysDate.empty() && !lines.empty() && parseRecord(lines.front()).kind == "day" &&
            parseRecord(lines.front()).id == sysDate;
        if (sameDay) {
            for (std::size_t i = 1; i < lines.size(); ++i) {
                Record r = parseRecord(lines[i]);
                const std::string key = jobKeyOfText(r.billType, r.id);
                if (r.kind == "printed" && journal->m_keys.insert(key).second) {
                    journal->m_entries.push_back({std::move(r.billType), std::move(r.id)});
                } else if (r.kind == "confirmed") {
                    journal->m_keys.erase(key);
                }
            }
            // Confirmed entries leave in one pass at the end, not one scan
            // per confirmation (a day holds thousands); a job printed again
            // after its confirmation is kept once, where it first stood.
            std::set<std::string> kept;
            auto &entries = journal->m_entries;
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const Entry &e) {
                                             const std::string key = jobKeyOfText(e.billType, e.id);
                                             return !journal->m_keys.count(key) || !kept.insert(key).second;
                                         }),
                          entries.end());
        }
    } catch (...) {
        // A journal that cannot be read protects nothing, but the printer
        // must still work.
    }

    std::string bytes = dumpLine(json::array({"day", sysDate}));
    for (const Entry &e : journal->m_entries)
        bytes += dumpLine(json::array({"printed", e.billType, e.id}));
    auto written = writeFileDurably(journal->m_file, bytes);
    if (written)
        journal->m_fd = ::open(journal->m_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (openError && !written)
        *openError = written.error();
    else if (openError && journal->m_fd < 0)
        *openError = "cannot open " + journal->m_file.string();
    return journal;
}

PrintedJournal::~PrintedJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::vector<PrintedJournal::Entry> PrintedJournal::entries() const
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

bool PrintedJournal::contains(std::string_view billType, const PrintJobId &id) const
{
    const std::string key = jobKey(billType, id);
    std::lock_guard lock(m_lock);
    return m_keys.count(key) != 0;
}

tl::expected<void, std::string> PrintedJournal::append(const std::string &line)
{
    if (!appendDurably(m_fd, line))
        return tl::unexpected("cannot append to " + m_file.string());
    return {};
}

tl::expected<void, std::string> PrintedJournal::recordPrinted(std::string_view billType, const PrintJobId &id)
{
    const std::string key = jobKey(billType, id);
    std::lock_guard lock(m_lock);
    if (!m_keys.insert(key).second)
        return {};
    m_entries.push_back({std::string(billType), id.text()});
    return append(dumpLine(json::array({"printed", std::string(billType), id.text()})));
}

tl::expected<void, std::string> PrintedJournal::recordConfirmed(std::string_view billType, const PrintJobId &id)
{
    const std::string key = jobKey(billType, id);
    std::lock_guard lock(m_lock);
    if (!m_keys.erase(key))
        return {};
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const Entry &e) { return jobKeyOfText(e.billType, e.id) == key; }),
                    m_entries.end());
    return append(dumpLine(json::array({"confirmed", std::string(billType), id.text()})));
}

} // namespace ktv
