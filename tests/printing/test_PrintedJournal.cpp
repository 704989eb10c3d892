#include "printing/PrintedJournal.h"

#include "printing/PrintJobFinisher.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

using namespace ktv;
using namespace std::chrono_literals;

// A record that is not synced is lost with the power, which is the one case
// the journal is for; this program's fdatasync notes the files it synced
// while a test listens.
namespace {

std::mutex g_syncedLock;
std::vector<std::string> *g_synced = nullptr;

std::string pathOfFd(int fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

} // namespace

extern "C" int fdatasync(int fd)
{
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fdatasync"));
    {
        std::lock_guard lock(g_syncedLock);
        if (g_synced)
            g_synced->push_back(pathOfFd(fd));
    }
    return real(fd);
}

namespace {

const std::string kDay = "2024-05-01";
const std::string kName = "网络打印机(10.0.0.9)已打印未确认.log";
const std::string kA = R"({"GroupID":"A","PFS_ID":"P1","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":""})";
const std::string kB = R"({"GroupID":"B","PFS_ID":"P1","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":""})";
const std::string kC = R"({"GroupID":"C","PFS_ID":"P1","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":""})";

std::vector<std::string> idsOf(const PrintedJournal &journal)
{
    std::vector<std::string> out;
    for (const auto &e : journal.entries())
        out.push_back(e.billType + e.id);
    return out;
}

std::size_t lineCount(const std::string &bytes)
{
    return std::size_t(std::count(bytes.begin(), bytes.end(), '\n'));
}

TEST(PrintedJournalTest, FileNamesFollowThePrintersUnconfirmedJobsFile)
{
    EXPECT_EQ(getPrintedJournalFileName("1", "10.0.0.9"), "网络打印机(10.0.0.9)已打印未确认.log");
    EXPECT_EQ(getPrintedJournalFileName("0", "10.0.0.9"), "USB打印机已打印未确认.log");
    // An address from the cloud cannot lead the file out of the folder.
    EXPECT_EQ(getPrintedJournalFileName("1", "../x/y").find('/'), std::string::npos);
}

TEST(PrintedJournalTest, PrintedJobsSurviveAReopenUntilConfirmed)
{
    test::TempDir dir;
    {
        auto journal = PrintedJournal::open(dir.path(), kName, kDay);
        ASSERT_TRUE(journal->recordPrinted("01", kA));
        ASSERT_TRUE(journal->recordPrinted("01", kB));
        ASSERT_TRUE(journal->recordPrinted("01", kA)) << "a job held already";
        ASSERT_TRUE(journal->recordPrinted("02", kC));
        ASSERT_TRUE(journal->recordConfirmed("01", kB));
        ASSERT_TRUE(journal->recordConfirmed("01", kC)) << "not held under this bill type: nothing";
        EXPECT_EQ(idsOf(*journal), (std::vector<std::string>{"01" + kA, "02" + kC}));
        // Appended as they happened: day, A, B, C, B confirmed.
        EXPECT_EQ(lineCount(test::readFile(journal->file())), 5u) << test::readFile(journal->file());
    }
    // A process killed without closing anything is the same as this.
    auto reopened = PrintedJournal::open(dir.path(), kName, kDay);
    EXPECT_EQ(idsOf(*reopened), (std::vector<std::string>{"01" + kA, "02" + kC}));
    EXPECT_TRUE(reopened->contains("01", kA));
    EXPECT_FALSE(reopened->contains("01", kB));
    EXPECT_FALSE(reopened->contains("01", kC)) << "the bill type is part of the job";
    // Opening rewrote it with what is still open: the day and two jobs.
    const std::string bytes = test::readFile(dir.path() / kName);
    EXPECT_EQ(lineCount(bytes), 3u) << bytes;
    EXPECT_EQ(bytes.substr(0, bytes.find('\n')), R"(["day","2024-05-01"])");
}

TEST(PrintedJournalTest, ATornOrForeignLineIsIgnoredAndLaterRecordsStillCount)
{
    struct Row {
        const char *label;
        std::string tail; // after the day line and A printed
        std::vector<std::string> expected;
    };
    const std::string printedA = R"(["printed","01",)" + nlohmann::json(kA).dump() + "]\n";
    const std::string confirmedA = R"(["confirmed","01",)" + nlohmann::json(kA).dump() + "]";
    const std::vector<Row> rows{
        {"printed record cut in the middle", R"(["printed","01","{\"GroupID\":\"B)", {"01" + kA}},
        // The confirmation's record never reached the disk whole: the job
        // is confirmed again, never printed again.
        {"confirmed record without its line end", confirmedA, {"01" + kA}},
        {"a whole line that is no record", "garbage\n[1,2,3]\n[\"printed\",\"01\"]\n", {"01" + kA}},
        {"zero bytes of a power cut", std::string(7, '\0'), {"01" + kA}},
        {"a whole confirmation", confirmedA + "\n", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDir dir;
        test::writeFile(dir.path() / kName, "[\"day\",\"" + kDay + "\"]\n" + printedA + row.tail);
        auto journal = PrintedJournal::open(dir.path(), kName, kDay);
        EXPECT_EQ(idsOf(*journal), row.expected);
        // A record written after the torn line is read by the next start.
        ASSERT_TRUE(journal->recordPrinted("01", kC));
        journal.reset();
        auto expected = row.expected;
        expected.push_back("01" + kC);
        EXPECT_EQ(idsOf(*PrintedJournal::open(dir.path(), kName, kDay)), expected);
    }
}

TEST(PrintedJournalTest, AnotherBusinessDayStartsEmpty)
{
    struct Row {
        const char *label;
        std::string fileDay, openDay;
        bool kept;
    };
    const std::vector<Row> rows{
        {"same business day", kDay, kDay, true},
        {"the next business day", kDay, "2024-05-02", false},
        {"no business date at the start", kDay, "", false},
        {"a file written without a date", "", "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDir dir;
        ASSERT_TRUE(PrintedJournal::open(dir.path(), kName, row.fileDay)->recordPrinted("01", kA));
        auto journal = PrintedJournal::open(dir.path(), kName, row.openDay);
        EXPECT_EQ(journal->contains("01", kA), row.kept);
        const std::string bytes = test::readFile(dir.path() / kName);
        EXPECT_EQ(bytes.substr(0, bytes.find('\n')), "[\"day\",\"" + row.openDay + "\"]");
        EXPECT_EQ(lineCount(bytes), row.kept ? 2u : 1u) << bytes;
    }
}

TEST(PrintedJournalTest, HowAJobWasAskedForDoesNotMakeItAnotherJob)
{
    test::TempDir dir;
    auto journal = PrintedJournal::open(dir.path(), kName, kDay);
    const std::string byHandAfterSwipe =
        R"({"GroupID":"A","PFS_ID":"P1","MT_ID":"","F_ID":"","Hand":"1","Reprint":"","YiShuaKa":"1"})";
    ASSERT_TRUE(journal->recordPrinted("01", byHandAfterSwipe));
    EXPECT_TRUE(journal->contains("01", kA)) << "the poll brings it back without the flags";
    EXPECT_FALSE(journal->contains("01", kB));
    EXPECT_FALSE(journal->contains(
        "01", R"({"GroupID":"A","PFS_ID":"P1","MT_ID":"","F_ID":"","Hand":"","Reprint":"1","YiShuaKa":""})"))
        << "a reprint is a job of its own";
    // Ids of the types without an id table are kept as they came, line
    // breaks included.
    const std::string pretty = "{\n  \"QJ_ID\": \"Q1\"\n}";
    ASSERT_TRUE(journal->recordPrinted("18", pretty));
    ASSERT_TRUE(journal->recordConfirmed("01", kA));
    journal.reset();
    auto reopened = PrintedJournal::open(dir.path(), kName, kDay);
    EXPECT_EQ(idsOf(*reopened), (std::vector<std::string>{"18" + pretty}));
}

TEST(PrintedJournalTest, EveryRecordIsSyncedBeforeTheCallReturns)
{
    test::TempDir dir;
    auto journal = PrintedJournal::open(dir.path(), kName, kDay);
    std::vector<std::string> synced;
    {
        std::lock_guard lock(g_syncedLock);
        g_synced = &synced;
    }
    const bool printed = bool(journal->recordPrinted("01", kA));
    const bool confirmed = bool(journal->recordConfirmed("01", kA));
    {
        std::lock_guard lock(g_syncedLock);
        g_synced = nullptr;
    }
    EXPECT_TRUE(printed);
    EXPECT_TRUE(confirmed);
    const std::string file = std::filesystem::canonical(journal->file()).string();
    EXPECT_EQ(std::count(synced.begin(), synced.end(), file), 2) << "one sync per record";
}

TEST(PrintedJournalTest, AFolderThatCannotBeWrittenLeavesTheJournalWorkingInMemory)
{
    test::TempDir dir;
    std::string error;
    auto journal = PrintedJournal::open(dir.path() / "missing", kName, kDay, &error);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(journal->recordPrinted("01", kA)) << "the failure is told";
    EXPECT_TRUE(journal->contains("01", kA)) << "this run still does not print it twice";
}

// The finisher and the journal together, against a local cloud that notes
// what the journal held when each confirmation arrived.
class JournalFinisherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.server().Post(R"(/.*)", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(m_lock);
            m_journalAtConfirm.push_back(test::readFile(dir.path() / kName));
            res.set_content(m_reply, "application/json");
        });
        m_server.start();
        sysset.URL = m_server.baseUrl();
        HttpApiOptions options;
        options.retryPause = 1ms;
        api = std::make_unique<HttpApi>(options);
        journal = PrintedJournal::open(dir.path(), kName, kDay);
        finisher = std::make_unique<PrintJobFinisher>(queue, *api, sysset);
        finisher->setJournal(journal);
    }
    void reply(std::string text)
    {
        std::lock_guard lock(m_lock);
        m_reply = std::move(text);
    }
    std::vector<std::string> journalAtConfirm()
    {
        std::lock_guard lock(m_lock);
        return m_journalAtConfirm;
    }

    test::TempDir dir;
    TSysset sysset;
    std::unique_ptr<HttpApi> api;
    TSafeList queue;
    std::shared_ptr<PrintedJournal> journal;
    std::unique_ptr<PrintJobFinisher> finisher;

private:
    test::LocalHttpServer m_server;
    std::mutex m_lock;
    std::string m_reply = R"({"err":0})";
    std::vector<std::string> m_journalAtConfirm;
};

TEST_F(JournalFinisherTest, APrintedJobIsOnDiskBeforeItsConfirmationAndLeavesOnceConfirmed)
{
    reply(R"({"err":1,"msg":"busy"})");
    ASSERT_TRUE(queue.Push("01", kA, "1"));
    EXPECT_EQ(finisher->finishPrinted("01", kA), FinishOutcome::Unconfirmed);
    ASSERT_EQ(journalAtConfirm().size(), 1u);
    EXPECT_NE(journalAtConfirm()[0].find("\"printed\""), std::string::npos)
        << "the confirmation left before the journal held the job:\n" << journalAtConfirm()[0];
    EXPECT_TRUE(finisher->remembersPrinted("01", kA));

    // The cloud answered, but not "err" 0: the job leaves the queue and
    // stays remembered, so a poll listing it again gets a confirmation.
    EXPECT_EQ(finisher->retryConfirmation("01", kA), FinishOutcome::Removed);
    EXPECT_TRUE(finisher->remembersPrinted("01", kA));

    reply(R"({"err":0})");
    ASSERT_TRUE(queue.Push("01", kA, "1"));
    EXPECT_EQ(finisher->confirmRemembered("01", kA), FinishOutcome::Removed);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_FALSE(finisher->remembersPrinted("01", kA));
    EXPECT_TRUE(PrintedJournal::open(dir.path(), kName, kDay)->entries().empty());
}

TEST_F(JournalFinisherTest, WhatTheJournalNeverHoldsOrNeverSwallows)
{
    struct Row {
        const char *label;
        std::string billType, id;
        bool recorded;    // held after finishPrinted with a refusing cloud
        bool remembered;  // then counts as printed for a job taken again
    };
    const std::string reprint =
        R"({"GroupID":"R","PFS_ID":"","MT_ID":"","F_ID":"","Hand":"","Reprint":"1","YiShuaKa":""})";
    const std::string byHand =
        R"({"GroupID":"H","PFS_ID":"","MT_ID":"","F_ID":"","Hand":"1","Reprint":"","YiShuaKa":""})";
    const std::vector<Row> rows{
        {"a ticket", "01", kA, true, true},
        // Never confirmed, so there is nothing to remember; asked for, so
        // it must print.
        {"a reprint", "01", reprint, false, false},
        // Confirmed like any ticket, but the user standing at the printer
        // asking for it again gets it.
        {"a ticket asked for by hand", "01", byHand, true, false},
        {"a type the cloud is never told of", "21", R"({"DSD_ID":"D"})", false, false},
    };
    reply(R"({"err":1})");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(queue.Push(row.billType, row.id, "1"));
        (void)finisher->finishPrinted(row.billType, row.id);
        EXPECT_EQ(journal->contains(row.billType, row.id), row.recorded);
        EXPECT_EQ(finisher->remembersPrinted(row.billType, row.id), row.remembered);
        queue.Delete(row.billType, row.id);
    }
    // The hand-printed ticket the poll brings back without "Hand" is the
    // one on paper.
    EXPECT_TRUE(finisher->remembersPrinted(
        "01", R"({"GroupID":"H","PFS_ID":"","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":""})"));
}

} // namespace
