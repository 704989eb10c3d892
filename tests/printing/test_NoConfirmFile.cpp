#include "printing/NoConfirmFile.h"

#include "foundation/Encoding.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace ktv;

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
    ASSERT_TRUE(std::filesystem::exists(dir / kNetFile)) << "emptied, not deleted";
    EXPECT_EQ(std::filesystem::file_size(dir / kNetFile), 0u);

    // A second reload finds nothing left.
    TSafeList again;
    EXPECT_EQ(reloadPrintNoConfirmList(again, dir.path(), kNetFile, "2024-05-01"), 0u);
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
        EXPECT_EQ(std::filesystem::file_size(dir / kUsbFile), 0u) << r.label;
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

    // The next day's first start is the same day here: the first driver
    // worker created gets every line, the second none.
    TSafeList first, second;
    EXPECT_EQ(reloadPrintNoConfirmList(first, dir.path(), kUsbFile, "2024-05-01"), 2u);
    EXPECT_EQ(reloadPrintNoConfirmList(second, dir.path(), kUsbFile, "2024-05-01"), 0u);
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

} // namespace
