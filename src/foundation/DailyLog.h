#pragma once
// The daily log: one background writer appends time-stamped lines to a file
// named after the current local date ("yyyy-mm-dd.txt") in a folder, normally
// the program's. Each line is "yyyy-mm-dd hh:MM:ss" TAB text CR LF in the ANSI
// code page; a CR or LF inside the text is written as the two characters
// "\r" or "\n", so every event stays one line. The file is opened and
// closed for every line so other programs can read it at any time; a line
// whose write fails is dropped and the writer goes on.
//
// Old daily logs are removed by the writer: once when it is told how many
// days to keep and again with the first line of each new day. Only files
// named like a daily log are touched.
//
// Log and LogFmt may be called from any thread and never wait for the disk.

#include "foundation/Clock.h"
#include "foundation/SafeStrings.h"

#include <QDate>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace ktv {

class TLogThread {
public:
    // Starts the writer at once. `clock` must outlive the writer.
    TLogThread(std::filesystem::path folder, const Clock &clock);
    // Stops the writer; lines still queued are written first.
    ~TLogThread();
    TLogThread(const TLogThread &) = delete;
    TLogThread &operator=(const TLogThread &) = delete;

    // Queue one UTF-8 line.
    void add(std::string text);
    // Stop after writing what is queued; idempotent.
    void Terminate();
    // The file a line written now goes to.
    std::filesystem::path currentFile() const;
    // Lines dropped because their write failed (for diagnostics and tests).
    std::size_t droppedLines() const { return m_dropped.load(); }
    // Lines written so far.
    std::size_t writtenLines() const { return m_written.load(); }
    // Keep the logs of the last `days` days (today's included); 0 keeps all.
    // The writer removes older ones at once and at each new day.
    void setKeepDays(int days);


private:
    void execute();
    void writeLine(const std::string &text);
    void pruneIfDue(const QDate &today);

    TSafeStrings fQueue;
    std::filesystem::path m_folder;
    const Clock &m_clock;
    std::atomic<std::size_t> m_dropped{0};
    std::atomic<std::size_t> m_written{0};
    std::atomic<int> m_keepDays{0};
    // Set from any thread: the writer prunes before its next line.
    std::atomic<bool> m_pruneAsked{false};
    // The writer's own: the day it last pruned.
    QDate m_prunedOn;
    std::thread m_thread;
};

// The process's log writer. Started on first use with the program folder
// and the system clock, or explicitly (the apps and tests choose the folder).
void startDailyLog(std::filesystem::path folder, const Clock &clock = SystemClock::instance());
// Write what is queued and stop the process's writer.
void stopDailyLog();
// The process's writer keeps the logs of the last `days` days (0: all).
void setDailyLogKeepDays(int days);

// Removes the daily logs ("yyyy-MM-dd.txt") in `folder` dated before the
// last `keepDays` days up to `today`; other files stay. The number removed.
// keepDays 0 removes nothing. Does not throw.
std::size_t pruneDailyLogs(const std::filesystem::path &folder, const QDate &today, int keepDays);

// Queue one UTF-8 line for the process's daily log.
void Log(std::string_view msg);
// printf-style formatting, then Log.
void LogFmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace ktv
