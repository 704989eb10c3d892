#pragma once
// The unconfirmed-jobs file: jobs printed but not yet confirmed to the cloud
// survive a restart on the same business day. One file per network printer
// ("网络打印机(<ip>)未确认.txt"); all driver printers share
// "USB打印机未确认.txt". The file is in the ANSI code page with CR LF line
// ends: the business date, then one job line (state "2") per line.
//
// Saving runs on the main thread when the workers stop (a login, the
// exit); reloading runs when the workers are set up. Both block on the disk.
//
// A line stays in the file until the file is saved again: reloading leaves
// it as it is, so a crash after a reload still finds the jobs (the worst a
// line can do is have a job confirmed once more, which the cloud answers).

#include "printing/TSafeList.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// The file name of a worker: network printers (mode other than "0") by
// their address, driver printers the shared name. Characters that could
// leave the folder or trouble the file system are replaced by "_".
std::string getNoConfirmFileName(std::string_view printerMode, std::string_view printerIp);

// One worker's unconfirmed jobs (TSafeList::GetNoConfirmList) under its file
// name.
struct NoConfirmSnapshot {
    std::string fileName;
    std::vector<std::string> lines;
};

// Called once at exit with the snapshots of every worker (the shell's
// doExitApp collects them); saving worker by worker would let the driver
// workers overwrite each other's lines in their shared file.
//
// Write every file named in `snapshots` once: workers that share a file
// (the driver printers) have their lines written together, in the order
// given, each line once. A file left with no line is deleted. Each file is
// replaced whole and durably (written, synced, renamed, its folder synced),
// so a crash or power cut while saving leaves the old file or the new one.
// Returns the first failure; the other files are still written.
[[nodiscard]] tl::expected<void, std::string> savePrintNoConfirmList(const std::filesystem::path &folder,
                                                                     const std::string &sysDate,
                                                                     const std::vector<NoConfirmSnapshot> &snapshots);

// Queue the lines of the worker's file with PushLine when its first line is
// the business date `sysDate` (not empty). The file is left unchanged; the
// caller gives a shared file (the driver printers') to one worker only.
// Errors are ignored. Returns how many lines were queued.
std::size_t reloadPrintNoConfirmList(TSafeList &queue, const std::filesystem::path &folder,
                                     std::string_view fileName, const std::string &sysDate);

} // namespace ktv
