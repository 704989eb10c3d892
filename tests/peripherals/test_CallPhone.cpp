// The caller-id monitor against the voice card simulator, loaded the way
// the terminal loads the vendor's driver: the lines ring and hang up as the
// test writes them into the simulator's control file, and the simulator's
// call log shows which channels the monitor asked about and from which
// thread.

#include "peripherals/TCallPhoneThread.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"

#include "support/RecordingDebugSink.h"
#include "support/RecordingMsgbox.h"
#include "support/TempDir.h"
#include "support/VoiceCardSim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr auto kDeadline = 20s;

// The daily log of this test program goes to a folder of its own, where the
// tests can read it.
class DailyLogFolder final : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_dir = std::make_unique<TempDir>();
        startDailyLog(m_dir->path());
    }
    void TearDown() override
    {
        stopDailyLog();
        m_dir.reset();
    }
    // Lines written so far that contain `text` (the writer is flushed first).
    std::vector<std::string> linesWith(const std::string &text)
    {
        stopDailyLog();
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(m_dir->path())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (const std::string utf8 = fromAnsi(line); utf8.find(text) != std::string::npos)
                    out.push_back(utf8);
        }
        startDailyLog(m_dir->path());
        return out;
    }

private:
    std::unique_ptr<TempDir> m_dir;
};

DailyLogFolder *const g_dailyLog =
    static_cast<DailyLogFolder *>(::testing::AddGlobalTestEnvironment(new DailyLogFolder));

bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kDeadline)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The page as the monitor reaches it: every message in order.
class RecordingPage {
public:
    struct Message {
        std::string kind; // "callPhone" or "callEnd"
        std::string text;
    };

    CallPhonePage page()
    {
        return CallPhonePage{[this](const std::string &t) { return add("callPhone", t); },
                             [this](const std::string &t) { return add("callEnd", t); }};
    }
    bool waitCount(std::size_t n)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_messages.size() >= n; });
    }
    std::vector<Message> messages()
    {
        std::lock_guard lock(m_lock);
        return m_messages;
    }
    std::set<long> threads()
    {
        std::lock_guard lock(m_lock);
        return m_threads;
    }

private:
    bool add(const std::string &kind, const std::string &text)
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back({kind, text});
        m_threads.insert(VoiceCardSim::currentThread());
        m_changed.notify_all();
        return true;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    std::set<long> m_threads;
};

Json line(int channel, const std::string &state, const std::string &callerId = {}, int direction = 0)
{
    return {{"channel", channel}, {"direction", direction}, {"state", state}, {"callerId", callerId}};
}

class CallPhoneTest : public ::testing::Test {
protected:
    // Start the card as the terminal does and run the monitor on it.
    void startMonitor()
    {
        auto card = startVoiceCard(VoiceCardSim::libraryPath(), &box);
        ASSERT_NE(card, nullptr) << ::testing::PrintToString(box.texts());
        monitor = std::make_unique<TCallPhoneThread>(std::move(card), page.page());
        monitor->start();
    }

    // Wait until the monitor has polled `channel` `n` more times.
    bool waitPolls(int channel, std::size_t n)
    {
        const std::size_t before = sim.count("state", channel);
        return waitFor([&] { return sim.count("state", channel) >= before + n; });
    }

    void TearDown() override
    {
        if (monitor)
            monitor->stop();
    }

    VoiceCardSim sim;
    RecordingMsgbox box;
    RecordingPage page;
    std::unique_ptr<TCallPhoneThread> monitor;
};

TEST(CallPhoneMessage, DigitsGoInBareAndEverythingElseAsAJsonString)
{
    struct Case {
        const char *name;
        std::string phone;
        int index;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"mobile", "13812345678", 0, R"({"phone":13812345678,"index":0})"},
        {"short", "110", 1024, R"({"phone":110,"index":1024})"},
        {"leading zero", "02188886666", 3, R"({"phone":"02188886666","index":3})"},
        {"sixteen digits", "1234567890123456", 1, R"({"phone":"1234567890123456","index":1})"},
        {"country code", "+8613812345678", 2, R"({"phone":"+8613812345678","index":2})"},
        {"words", "私人号码", 5, R"({"phone":"私人号码","index":5})"},
        {"member injection", R"(1,"index":99,"x":"y)", 6, R"({"phone":"1,\"index\":99,\"x\":\"y","index":6})"},
        {"script", "1});alert(1);({", 7, R"({"phone":"1});alert(1);({","index":7})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = callPhoneMessage(c.phone, c.index);
        EXPECT_EQ(text, c.text);
        // Whatever the number, the page reads exactly two members back.
        const Json parsed = Json::parse(text, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << text;
        EXPECT_EQ(parsed.size(), 2u);
        EXPECT_EQ(parsed["index"], c.index);
        EXPECT_EQ(parsed["phone"].is_string() ? parsed["phone"].get<std::string>() : parsed["phone"].dump(),
                  c.phone);
    }
}

TEST_F(CallPhoneTest, TwoLinesRingingAtOnceEachTellThePageOnceAndEndWithTheirNumbers)
{
    sim.write({{"channels", 4},
               {"lines", {line(0, "idle"), line(1, "ringing", "13812345678"), line(2, "ringing", "13900001111")}}});
    startMonitor();
    ASSERT_TRUE(page.waitCount(2));
    std::set<std::string> ringing;
    for (const auto &m : page.messages()) {
        EXPECT_EQ(m.kind, "callPhone");
        ringing.insert(m.text);
    }
    EXPECT_EQ(ringing, (std::set<std::string>{R"({"phone":13812345678,"index":1})",
                                              R"({"phone":13900001111,"index":2})"}));

    // Polls while the lines still ring say nothing more, and the number is
    // not asked for again.
    ASSERT_TRUE(waitPolls(1, 3));
    EXPECT_EQ(page.messages().size(), 2u);
    EXPECT_EQ(sim.count("callerid", 1), 1u);
    EXPECT_EQ(sim.count("callerid", 2), 1u);

    // Line 1 is picked up at the desk (its number is gone from the card by
    // then), line 2 hangs up before anyone answers: both end with the number
    // the page was given.
    sim.write({{"channels", 4}, {"lines", {line(1, "talking"), line(2, "idle")}}});
    ASSERT_TRUE(page.waitCount(4));
    std::set<std::string> ended;
    for (const auto &m : page.messages())
        if (m.kind == "callEnd")
            ended.insert(m.text);
    EXPECT_EQ(ended, (std::set<std::string>{R"({"phone":13812345678,"index":1})",
                                            R"({"phone":13900001111,"index":2})"}));

    // The next call on a line is a new call.
    sim.write({{"channels", 4}, {"lines", {line(2, "ringing", "13700002222")}}});
    ASSERT_TRUE(page.waitCount(5));
    EXPECT_EQ(page.messages().back().kind, "callPhone");
    EXPECT_EQ(page.messages().back().text, R"({"phone":13700002222,"index":2})");
    ASSERT_TRUE(waitPolls(2, 2));
    EXPECT_EQ(page.messages().size(), 5u);

    // The card was started with the two files of the current directory and
    // polled from one thread that is not the starting one; the messages come
    // from that thread.
    monitor->stop();
    const auto calls = sim.calls();
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.front().name, "start");
    ASSERT_GE(calls.front().args.size(), 2u);
    const auto here = std::filesystem::current_path();
    EXPECT_EQ(calls.front().args[0], toAnsi((here / "ShConfig.ini").string()));
    EXPECT_EQ(calls.front().args[1], toAnsi((here / "ShIndex.ini").string()));
    EXPECT_EQ(calls.back().name, "close");
    std::set<long> pollThreads;
    for (const auto &call : calls)
        if (call.name == "state" || call.name == "callerid")
            pollThreads.insert(call.thread);
    ASSERT_EQ(pollThreads.size(), 1u);
    EXPECT_NE(*pollThreads.begin(), VoiceCardSim::currentThread());
    EXPECT_EQ(page.threads(), pollThreads);
    EXPECT_EQ(calls.back().thread, VoiceCardSim::currentThread()) << "closed by the stopping thread";
}

TEST_F(CallPhoneTest, OnlyLinesThatCanTakeCallsArePolled)
{
    Json outgoing = line(0, "ringing", "13500000000", 1);
    Json unknown = line(3, "ringing", "13500000003");
    unknown["directionKnown"] = false;
    sim.write({{"channels", 4},
               {"lines", {outgoing, line(1, "ringing", "13500000001", 0), line(2, "ringing", "13500000002", 2),
                          unknown}}});
    startMonitor();
    EXPECT_EQ(monitor->watchedChannels(), (std::vector<int>{1, 2}));
    ASSERT_TRUE(page.waitCount(2));
    ASSERT_TRUE(waitPolls(1, 3));
    ASSERT_TRUE(waitPolls(2, 3));

    for (int ch : {0, 3}) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(sim.count("direction", ch), 1u) << "asked once, at the scan";
        EXPECT_EQ(sim.count("state", ch), 0u);
        EXPECT_EQ(sim.count("callerid", ch), 0u);
    }
    std::set<std::string> texts;
    for (const auto &m : page.messages())
        texts.insert(m.text);
    EXPECT_EQ(texts, (std::set<std::string>{R"({"phone":13500000001,"index":1})",
                                            R"({"phone":13500000002,"index":2})"}));
}

TEST_F(CallPhoneTest, ARingingLineWithoutANumberSendsNothingAndIsAskedAgain)
{
    sim.write({{"channels", 2}, {"lines", {line(0, "ringing", "")}}});
    startMonitor();
    ASSERT_TRUE(waitFor([&] { return sim.count("callerid", 0) >= 3; }));
    EXPECT_TRUE(page.messages().empty());

    sim.write({{"channels", 2}, {"lines", {line(0, "ringing", "13812345678")}}});
    ASSERT_TRUE(page.waitCount(1));
    EXPECT_EQ(page.messages()[0].kind, "callPhone");
    EXPECT_EQ(page.messages()[0].text, R"({"phone":13812345678,"index":0})");

    // A line that rang without a number and stopped had no call to end.
    sim.write({{"channels", 2}, {"lines", {line(0, "ringing", "13812345678"), line(1, "ringing", "")}}});
    ASSERT_TRUE(waitFor([&] { return sim.count("callerid", 1) >= 2; }));
    sim.write({{"channels", 2}, {"lines", {line(0, "ringing", "13812345678"), line(1, "idle")}}});
    ASSERT_TRUE(waitPolls(1, 3));
    EXPECT_EQ(page.messages().size(), 1u);
}

TEST_F(CallPhoneTest, NumbersReadInTheCodePageReachThePageAsUtf8AndSafeJson)
{
    // The simulator hands numbers out in GBK, as the card does on a Chinese
    // PC; the monitor reads them in the configured code page.
    ASSERT_EQ(ansiCodePage(), "GBK");
    sim.write({{"channels", 4},
               {"lines", {line(0, "ringing", "13812345678"), line(1, "ringing", "+8613812345678"),
                          line(2, "ringing", "私人号码"), line(3, "ringing", R"(1,"index":99})")}}});
    startMonitor();
    ASSERT_TRUE(page.waitCount(4));
    std::map<int, std::string> byIndex;
    for (const auto &m : page.messages()) {
        const Json parsed = Json::parse(m.text, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << m.text;
        byIndex[parsed["index"].get<int>()] = m.text;
    }
    EXPECT_EQ(byIndex[0], R"({"phone":13812345678,"index":0})");
    EXPECT_EQ(byIndex[1], R"({"phone":"+8613812345678","index":1})");
    EXPECT_EQ(byIndex[2], R"({"phone":"私人号码","index":2})");
    EXPECT_EQ(byIndex[3], R"({"phone":"1,\"index\":99}","index":3})");
}

TEST_F(CallPhoneTest, ACardWithMoreChannelsThanTheTableHasTheRestLeftAlone)
{
    sim.write({{"channels", 2000}, {"lines", {line(1024, "ringing", "13812345678")}}});
    startMonitor();
    EXPECT_EQ(monitor->channelCount(), TCallPhoneThread::kTrunkCount);
    ASSERT_TRUE(page.waitCount(1));
    EXPECT_EQ(page.messages()[0].text, R"({"phone":13812345678,"index":1024})");
    ASSERT_TRUE(waitPolls(1024, 2));
    monitor->stop();

    int highest = -1;
    for (const auto &call : sim.calls())
        highest = std::max(highest, call.channel);
    EXPECT_EQ(highest, 1024);
    EXPECT_EQ(sim.count("direction"), 1025u);
    const auto lines = g_dailyLog->linesWith("语音卡报告2000个通道");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("1025"), std::string::npos) << lines[0];
}

TEST_F(CallPhoneTest, AFaultWhileTellingThePageIsRecordedAndThePollGoesOn)
{
    sim.write({{"channels", 1}, {"lines", {line(0, "ringing", "13812345678")}}});
    auto card = startVoiceCard(VoiceCardSim::libraryPath(), &box);
    ASSERT_NE(card, nullptr);
    RecordingDebugSink debug;
    CallPhonePage failing = page.page();
    failing.callPhone = [](const std::string &) -> bool { throw std::runtime_error("page gone"); };
    monitor = std::make_unique<TCallPhoneThread>(std::move(card), failing, &debug);
    monitor->start();
    ASSERT_TRUE(waitFor([&] { return !debug.always().empty(); }));
    EXPECT_EQ(debug.always()[0], R"(2{"where":"TCallPhoneThread","error":"page gone"})");

    // The call was taken when the page failed: its end is still told.
    sim.write({{"channels", 1}});
    ASSERT_TRUE(page.waitCount(1));
    EXPECT_EQ(page.messages()[0].kind, "callEnd");
    EXPECT_EQ(page.messages()[0].text, R"({"phone":13812345678,"index":0})");
    EXPECT_EQ(debug.always().size(), 1u);
}

TEST_F(CallPhoneTest, ADriverThatCannotBeLoadedIsReportedAndGivesNoCard)
{
    struct Case {
        const char *name;
        std::string library;
    };
    // A library without the driver's functions is no better than none.
    const std::vector<Case> cases = {{"missing file", (TempDir() / "libSHP_A3.so").string()},
                                     {"not the driver", "libm.so.6"},
                                     {"not configured", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMsgbox box;
        EXPECT_EQ(startVoiceCard(c.library, &box), nullptr);
        const auto calls = box.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].info, "未找到语音卡DLL文件:SHP_A3.dll");
        EXPECT_EQ(calls[0].caption, "注意");
        EXPECT_EQ(calls[0].type, MB_ICONWARNING);
    }
    EXPECT_TRUE(sim.calls().empty());
}

TEST_F(CallPhoneTest, ACardThatDoesNotStartShowsItsErrorAndIsNotPolled)
{
    sim.write({{"channels", 4}, {"startError", "板卡未找到(错误码3)"}});
    EXPECT_EQ(startVoiceCard(VoiceCardSim::libraryPath(), &box), nullptr);
    const auto calls = box.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].info, "电话语音卡连接失败:板卡未找到(错误码3)");
    EXPECT_EQ(calls[0].caption, "错误");
    EXPECT_EQ(calls[0].type, MB_ICONERROR);
    EXPECT_EQ(sim.count("maxch"), 0u);
    EXPECT_EQ(sim.count("state"), 0u);
}

} // namespace
