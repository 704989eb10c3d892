#include "foundation/Encoding.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

using namespace ktv;

TEST(Encoding, GbkRoundTripAndSubstitution)
{
    ASSERT_EQ(ansiCodePage(), "GBK");
    // 系统提示 in GBK
    const std::string gbk = "\xCF\xB5\xCD\xB3\xCC\xE1\xCA\xBE";
    EXPECT_EQ(toAnsi("系统提示"), gbk);
    EXPECT_EQ(fromAnsi(gbk), "系统提示");
    EXPECT_EQ(toAnsi("abc 123\r\n"), "abc 123\r\n");
    EXPECT_EQ(toAnsi(""), "");

    // A character GBK cannot hold becomes '?', the rest survives.
    EXPECT_EQ(toAnsi("a😀b"), "a?b");
    // Malformed UTF-8: the bad byte alone is replaced.
    EXPECT_EQ(toAnsi(std::string("a\xFF" "b")), "a?b");
    // Malformed GBK (a lead byte at the end) keeps what precedes it.
    EXPECT_EQ(fromAnsi(std::string("ab\xCF")), "ab\xEF\xBF\xBD");
}

TEST(Encoding, UnknownCodePageIsRefusedAndTheOldOneKept)
{
    EXPECT_FALSE(setAnsiCodePage("NO-SUCH-CODEPAGE"));
    EXPECT_EQ(ansiCodePage(), "GBK");
    ASSERT_TRUE(setAnsiCodePage("BIG5"));
    EXPECT_EQ(fromAnsi(toAnsi("系統")), "系統");
    ASSERT_TRUE(setAnsiCodePage("GBK"));
}

// Bills convert many short texts one after another; the per-thread
// converter behind appendAnsi must follow the code page when it changes, and
// must not copy ASCII as it is into a code page that writes it otherwise.
TEST(Encoding, AppendedTextsFollowTheCodePage)
{
    const struct Row {
        const char *codePage;
        std::string text;
        std::string bytes;
        bool keepsAscii;
    } rows[] = {
        {"GBK", "合计:12", "\xBA\xCF\xBC\xC6:12", true},
        {"GBK", "a😀b", "a?b", true},
        {"GBK", std::string("a\xE7\xB3"), "a?", true},
        {"BIG5", "系統", "\xA8\x74\xB2\xCE", true},
        {"BIG5", "ok", "ok", true},
        {"UTF-16LE", "AB", std::string("A\0B\0", 4), false},
        {"GBK", "AB", "AB", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.codePage) + ": " + r.text);
        ASSERT_TRUE(setAnsiCodePage(r.codePage));
        std::string out = "[";
        appendAnsi(out, r.text);
        EXPECT_EQ(out, "[" + r.bytes);
        EXPECT_EQ(toAnsi(r.text), r.bytes);
        EXPECT_EQ(ansiKeepsAscii(), r.keepsAscii);
    }
    ASSERT_TRUE(setAnsiCodePage("GBK"));
}

TEST(Encoding, Utf8Validation)
{
    EXPECT_TRUE(isValidUtf8("系统 ok"));
    EXPECT_FALSE(isValidUtf8(std::string("\xB5\xCF")));
    EXPECT_FALSE(isValidUtf8(std::string("\xE7\xB3")));
}

TEST(Encoding, ConversionTablesOfAThreadAreFreedWhenItEnds)
{
    // Print workers are made again at every login; each converts both ways.
    // What a finished thread opened must not stay behind.
    auto worker = [] {
        std::thread t([] {
            EXPECT_EQ(fromAnsi(toAnsi("系统提示")), "系统提示");
        });
        t.join();
    };
    // The first threads load the conversion modules, which stay for good.
    for (int i = 0; i < 4; ++i)
        worker();
    const std::size_t before = mallinfo2().uordblks;
    constexpr int kThreads = 150;
    for (int i = 0; i < kThreads; ++i)
        worker();
    const std::size_t after = mallinfo2().uordblks;
    const std::size_t grown = after > before ? after - before : 0;
    // Two open descriptors per thread are some tens of kilobytes each, so a
    // leak shows as megabytes; 1 KB a thread allows for allocator noise.
    EXPECT_LT(grown, kThreads * 1024u) << "heap grew by " << grown << " bytes";
}
