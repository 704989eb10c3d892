#include "printing/NoConfirmFile.h"

#include "foundation/Encoding.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

using namespace ktv;

// What reaches the disk cannot be seen without pulling the power, but the
// calls that put it there can: this test program's fsync and rename note
// their arguments while a test listens, then do the real call.
namespace {

std::mutex g_diskCallsLock;
std::vector<std::string> *g_diskCalls = nullptr;

void noteDiskCall(const std::string &call)
{
    std::lock_guard lock(g_diskCallsLock);
    if (g_diskCalls)
        g_diskCalls->push_back(call);
}

std::string pathOfFd(int fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : "fd " + std::to_string(fd);
}

} // namespace

extern "C" int fsync(int fd)
{
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    noteDiskCall("fsync " + pathOfFd(fd));
    return real(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    using Fn = int (*)(const char *, const char *);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
    noteDiskCall(std::string("rename ") + from + " -> " + to);
    return real(from, to);
}

namespace {

using Lines = std::vector<std::string>;

const std::string kNetFile = getNoConfirmFileName("1", "192.168.1.50");
const std::string kUsbFile = getNoConfirmFileName("0", "");

TEST(NoConfirmFile, FileNames)
{
    EXPECT_EQ(kNetFile, "网络打印机(192.168.1.50)未确认.txt");
    EXPECT_EQ(kUsbFile, "USB打印机未确认.txt");
    EXPECT_EQ(getNoConfirmFileName("0", "10.0.0.1"), "USB打印机未确认.txt");
    // The address comes from the cloud's settings: it stays inside the folder.
    const std::string hostile = getNoConfirmFileName("1", "../../etc/passwd");
    EXPECT_EQ(hostile.find('/'), std::string::npos);
    EXPECT_EQ(hostile, "网络打印机(.._.._etc_passwd)未确认.txt");
}

TEST(NoConfirmFile, UnconfirmedJobsSurviveARestartOnTheSameBusinessDay)
{
    test::TempDir dir;
    const std::string job = R"(01{"GroupID":"厨房7","PFS_ID":"","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":""}2)";

    // Before the restart: one unconfirmed job among printed and queued ones.
    {
        TSafeList queue;
        queue.PushLine(R"(01{"GroupID":"A"}0)");
        queue.PushLine(job);
        queue.PushLine(R"(18{"QJ_ID":"Q"}2)");
        queue.PushLine(R"(02{"GroupID":"B"}1)");
        ASSERT_TRUE(savePrintNoConfirmList(dir.path(), "2024-05-01", {{kNetFile, queue.GetNoConfirmList()}}));
    }
    // The file is the venue's ANSI code page with CR LF line ends.
    EXPECT_EQ(test::readFile(dir / kNetFile),
              toAnsi("2024-05-01\r\n" + job + "\r\n" + R"(18{"QJ_ID":"Q"}2)" + "\r\n"));
    EXPECT_NE(test::readFile(dir / kNetFile).find("\xB3\xF8\xB7\xBF"), std::string::npos) << "厨房 in GBK";

    // After the restart, the same business day.
    TSafeList queue;
    EXPECT_EQ(reloadPrintNoConfirmList(queue, dir.path(), kNetFile, "2024-05-01"), 2u);
    EXPECT_EQ(queue.Lines(), (Lines{job, R"(18{"QJ_ID":"Q"}2)"}));
    EXPECT_EQ(queue.QueryAndChangeState(), job) << "taken as a confirmation retry";
    EXPECT_EQ(test::readFile(dir / kNetFile),
              toAnsi("2024-05-01\r\n" + job + "\r\n" + R"(18{"QJ_ID":"Q"}2)" + "\r\n"))
        << "the file keeps its lines until it is saved again";

    // A crash before the next save: the restart still finds both jobs, so
    // the next poll cannot print those bills a second time.
    TSafeList afterCrash;
    EXPECT_EQ(reloadPrintNoConfirmList(afterCrash, dir.path(), kNetFile, "2024-05-01"), 2u);
    EXPECT_FALSE(afterCrash.Push("01", lineIdPart(job), "0")) << "the poll's copy of the bill is refused";

    // Saved again once the first job was confirmed: only the other remains.
    ASSERT_TRUE(savePrintNoConfirmList(dir.path(), "2024-05-01", {{kNetFile, {R"(18{"QJ_ID":"Q"}2)"}}}));
    TSafeList later;
    EXPECT_EQ(reloadPrintNoConfirmList(later, dir.path(), kNetFile, "2024-05-01"), 1u);
}

TEST(NoConfirmFile, ReloadRules)
{
    struct Row {
        const char *label;
        std::string fileBytes; // empty: no file
        std::string sysDate;
        Lines queued;
    };
    const std::vector<Row> rows{
        {"an earlier business day is dropped", "2024-04-30\r\n01{A}2\r\n", "2024-05-01", {}},
        {"a repeated line is queued once", "2024-05-01\r\n01{A}2\r\n01{A}2\r\n18{C}2\r\n", "2024-05-01",
         {"01{A}2", "18{C}2"}},
        {"LF line ends are read too", "2024-05-01\n01{A}2\n", "2024-05-01", {"01{A}2"}},
        {"no business date yet", "\r\n01{A}2\r\n", "", {}},
        {"empty file", "", "2024-05-01", {}},
    };
    for (const Row &r : rows) {
        test::TempDir dir;
        test::writeFile(dir / kUsbFile, r.fileBytes);
        TSafeList queue;
        reloadPrintNoConfirmList(queue, dir.path(), kUsbFile, r.sysDate);
        EXPECT_EQ(queue.Lines(), r.queued) << r.label;
        EXPECT_EQ(test::readFile(dir / kUsbFile), r.fileBytes) << r.label << ": the file is left as it is";
    }

    test::TempDir dir;
    TSafeList queue;
    EXPECT_EQ(reloadPrintNoConfirmList(queue, dir.path(), kUsbFile, "2024-05-01"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / kUsbFile)) << "no file is created";
}

TEST(NoConfirmFile, NothingUnconfirmedDeletesTheFile)
{
    test::TempDir dir;
    test::writeFile(dir / kNetFile, "2024-05-01\r\n01{A}2\r\n");
    TSafeList queue;
    queue.PushLine("01{A}0");
    ASSERT_TRUE(queue.GetNoConfirmList().empty());
    ASSERT_TRUE(savePrintNoConfirmList(dir.path(), "2024-05-01", {{kNetFile, queue.GetNoConfirmList()}}));
    EXPECT_FALSE(std::filesystem::exists(dir / kNetFile));
}

TEST(NoConfirmFile, DriverPrintersShareOneFileAndTheFirstWorkerTakesIt)
{
    test::TempDir dir;
    TSafeList bound, liquor, network;
    bound.PushLine("01{A}2");
    liquor.PushLine("18{C}2");
    liquor.PushLine("01{A}2");
    network.PushLine("02{N}2");
    ASSERT_TRUE(savePrintNoConfirmList(dir.path(), "2024-05-01",
                                       {{kUsbFile, bound.GetNoConfirmList()},
                                        {kUsbFile, liquor.GetNoConfirmList()},
                                        {kNetFile, network.GetNoConfirmList()}}));
    EXPECT_EQ(test::readFile(dir / kUsbFile), "2024-05-01\r\n01{A}2\r\n18{C}2\r\n")
        << "one worker's save must not overwrite the other's";

    // The restart is on the same day: the worker given the file gets every
    // line (the printer set-up gives it to the first driver worker only).
    TSafeList first;
    EXPECT_EQ(reloadPrintNoConfirmList(first, dir.path(), kUsbFile, "2024-05-01"), 2u);
    EXPECT_EQ(first.Lines(), (Lines{"01{A}2", "18{C}2"}));

    // One driver worker with nothing left does not delete the other's lines.
    ASSERT_TRUE(savePrintNoConfirmList(dir.path(), "2024-05-01",
                                       {{kUsbFile, {}}, {kUsbFile, first.GetNoConfirmList()}}));
    EXPECT_EQ(test::readFile(dir / kUsbFile), "2024-05-01\r\n01{A}2\r\n18{C}2\r\n");
}

TEST(NoConfirmFile, AnIdWithLineBreaksIsSavedOnOneLine)
{
    // Types without an id table keep the producer's text, which a page may
    // have pretty-printed.
    test::TempDir dir;
    const std::string line = "18{\n  \"QJ_ID\": \"Q\"\n}2";
    ASSERT_TRUE(savePrintNoConfirmList(dir.path(), "2024-05-01", {{kNetFile, {line}}}));
    TSafeList queue;
    EXPECT_EQ(reloadPrintNoConfirmList(queue, dir.path(), kNetFile, "2024-05-01"), 1u);
    const std::string reloaded = queue.Pop();
    EXPECT_EQ(reloaded, R"(18{"QJ_ID":"Q"}2)");
    EXPECT_EQ(nlohmann::json::parse(lineIdPart(reloaded)), nlohmann::json::parse(lineIdPart(line)));
}

// A save is on the disk when it returns: the new file is synced before it
// replaces the old one, and the folder after, so a power cut leaves the old
// list or the new one, never an empty or missing file.
TEST(NoConfirmFile, SavingIsDurable)
{
    test::TempDir dir;
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    const std::string file = folder + "/" + kNetFile;
    const std::string given = (dir.path() / kNetFile).string(); // as the save names it
    std::vector<std::string> calls;
    auto listen = [&](bool on) {
        std::lock_guard lock(g_diskCallsLock);
        g_diskCalls = on ? &calls : nullptr;
    };

    listen(true);
    auto saved = savePrintNoConfirmList(dir.path(), "2024-05-01", {{kNetFile, {"01{A}2"}}});
    listen(false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(calls, (Lines{"fsync " + file + ".tmp", "rename " + given + ".tmp -> " + given, "fsync " + folder}));
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    // Nothing left unconfirmed: the deletion is made durable too.
    calls.clear();
    listen(true);
    saved = savePrintNoConfirmList(dir.path(), "2024-05-01", {{kNetFile, {}}});
    listen(false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(calls, (Lines{"fsync " + folder}));
}

} // namespace
