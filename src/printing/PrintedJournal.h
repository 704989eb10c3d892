#pragma once
// PrintedJournal: the jobs of one printer that are on paper but not yet
// confirmed to the cloud, kept on disk as they happen. The unconfirmed-jobs
// file is written only at an orderly stop; a power cut between the paper and
// the confirmation would leave the cloud listing the bill as unprinted, and
// the next poll would print it again. The worker records a job here after
// the printer took it and before it posts the confirmation; a confirmed job
// is recorded as such. A job this journal holds is confirmed, never printed
// again, when a push or the poll brings it back (a reprint or a job asked
// for by hand still prints: see remembers()).
//
// The file, in the program folder beside the unconfirmed-jobs files, is
// named after the printer's unconfirmed-jobs file with "已打印未确认.log"
// in place of "未确认.txt": "网络打印机(<ip>)已打印未确认.log",
// "USB打印机已打印未确认.log" (shared by the driver printers, as their
// unconfirmed-jobs file is). UTF-8, one compact JSON array per line, each
// line ended by LF:
//   ["day","<business date>"]        the first line
//   ["printed","<bill type>","<job id>"]
//   ["confirmed","<bill type>","<job id>"]
// A line that is not such an array (the torn last line of a power cut) is
// ignored. The file belongs to one business day: opened on another day (or
// without a business date) it starts empty, as the unconfirmed-jobs file
// is emptied. Opening rewrites it whole with the jobs still unconfirmed, so
// it never grows past a day's jobs and a torn line never sits before a new
// one.
//
// Threads: any; every call holds the journal's lock, and record calls block
// until the line is synced to the disk. Nothing throws. A file that cannot be
// written leaves the journal working in memory (the run still refuses to
// print a job twice); the failure is returned for the caller's log.

#include "printing/PrintJobId.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// The journal's file name for a printer (mode "0": the driver printers').
std::string getPrintedJournalFileName(std::string_view printerMode, std::string_view printerIp);

class PrintedJournal {
public:
    struct Entry {
        std::string billType;
        std::string id;
    };

    // Open the journal `fileName` in `folder` for the business day
    // `sysDate`. Never null. `openError` (when not null) receives the
    // failure to rewrite the file, empty when there was none.
    static std::shared_ptr<PrintedJournal> open(const std::filesystem::path &folder, std::string_view fileName,
                                                const std::string &sysDate, std::string *openError = nullptr);
    ~PrintedJournal();
    PrintedJournal(const PrintedJournal &) = delete;
    PrintedJournal &operator=(const PrintedJournal &) = delete;

    // The jobs printed and not confirmed, in the order they were printed.
    std::vector<Entry> entries() const;
    // Whether the job is one of them. The job's "Hand" and "YiShuaKa" do not
    // count: the poll brings back a ticket printed by hand or after a card
    // swipe without them.
    bool contains(std::string_view billType, const PrintJobId &id) const;
    // Record a printed job (once: a job held already is not written again).
    [[nodiscard]] tl::expected<void, std::string> recordPrinted(std::string_view billType, const PrintJobId &id);
    // Record a confirmed job; nothing when the journal does not hold it.
    [[nodiscard]] tl::expected<void, std::string> recordConfirmed(std::string_view billType, const PrintJobId &id);

    const std::filesystem::path &file() const { return m_file; }

private:
    PrintedJournal() = default;
    tl::expected<void, std::string> append(const std::string &line);

    mutable std::mutex m_lock;
    std::filesystem::path m_file;
    std::vector<Entry> m_entries;
    std::set<std::string> m_keys;
    int m_fd = -1;
};

} // namespace ktv
