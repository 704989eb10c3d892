/*
 * Tests PrintJobFinisher, which settles a queued job after a print attempt or a fetch. Where the
 * bill type has a confirmation path, it posts the job id as the whole body to that path at
 * sysset.URL. Depending on the outcome, it then removes the line, leaves it in place with state 2
 * (unconfirmed), or moves it to the queue's tail. The fixture runs a local HTTP server that
 * answers every POST with a reply the test sets and records each path and body. Each finisher is
 * given the fixture's or a row's queue, the HttpApi, the settings, a recording speaker and a
 * manual clock. remindNewChuPin's voice reminder is tested alone and through finishPrinted.
 */
#include "printing/ChuPinReminder.h"
#include "printing/PrintJobFinisher.h"

#include "foundation/TimeConv.h"
#include "support/LocalHttpServer.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

using namespace ktv;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// Keeps every text passed to speak(). The list is guarded by m_lock, so said() returns a
// consistent copy.
class RecordingSpeaker final : public Speaker {
public:
    void speak(const std::string &text) override
    {
        std::lock_guard lock(m_lock);
        m_said.push_back(text);
    }
    std::vector<std::string> said() const
    {
        std::lock_guard lock(m_lock);
        return m_said;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_said;
};

// One POST as the server received it.
struct Request {
    std::string path, body;
};

// A cloud that answers every confirmation path with the reply set for it.
class ConfirmCloudTest : public ::testing::Test {
protected:
    // The pattern matches every path, so any confirmation path is answered and recorded. A 1 ms
    // retryPause keeps the unreachable-cloud retries short.
    void SetUp() override
    {
        m_server.server().Post(R"(/.*)", [this](const httplib::Request &req, httplib::Response &res) {
            // The handler and the test body share m_requests and m_reply, so both go through
            // m_lock.
            std::lock_guard lock(m_lock);
            m_requests.push_back({req.path, req.body});
            res.set_content(m_reply, "application/json");
        });
        m_server.start();
        sysset.URL = m_server.baseUrl();
        HttpApiOptions options;
        options.retryPause = 1ms;
        api = std::make_unique<HttpApi>(options);
    }

    void reply(std::string text)
    {
        std::lock_guard lock(m_lock);
        m_reply = std::move(text);
    }
    std::vector<Request> requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    void clearRequests()
    {
        std::lock_guard lock(m_lock);
        m_requests.clear();
    }
    // An address where nothing listens: the cloud is unreachable.
    static std::string deadUrl()
    {
        test::LocalHttpServer gone;
        gone.start();
        const std::string url = gone.baseUrl();
        gone.stop();
        return url;
    }

    TSysset sysset;
    std::unique_ptr<HttpApi> api;
    TSafeList queue;
    // The clock is fixed at noon on 2024-05-01, so announcement times can be compared exactly.
    test::ManualClock clock{QDateTime(QDate(2024, 5, 1), QTime(12, 0))};
    RecordingSpeaker speaker;

private:
    test::LocalHttpServer m_server;
    std::mutex m_lock;
    // Until reply() is called, every request gets a success with err 0.
    std::string m_reply = R"({"err":0,"msg":"","data":null})";
    std::vector<Request> m_requests;
};

// kJob is a normalized production ticket id with Reprint empty, kReprint is a pre-settlement id
// with Reprint "1", and kHand is an id marked Hand "1".
const std::string kJob = R"({"GroupID":"G1","PFS_ID":"","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":""})";
const std::string kReprint = R"({"MT_ID":"M","Hand":"","Reprint":"1","PriceMode":"","NeiJie":"","IsPrint":"1"})";
const std::string kHand = R"({"GroupID":"G2","Hand":"1","Reprint":""})";

TEST_F(ConfirmCloudTest, FinishingAPrintedJob)
{
    struct Row {
        const char *label;
        std::string billType, id, cloudReply;
        FinishOutcome outcome;
        std::string path; // the confirmation posted; empty: none
        std::string stateAfter; // the job's line state after; empty: removed
    };
    // err given as the text "0" still confirms, but err 0 that appears only inside data does not.
    // An HTML page leaves the job unconfirmed. A reprint, pre-settlement, deposit slip or content
    // array is removed without any request, whatever the cloud would answer.
    const std::vector<Row> rows{
        {"confirmed production ticket", "01", kJob, R"({"err":0})", FinishOutcome::Removed, "/print/confirm", ""},
        {"err written as text", "01", kJob, R"({"err": "0", "msg": ""})", FinishOutcome::Removed, "/print/confirm", ""},
        {"cloud refuses", "01", kJob, R"({"err":1,"msg":"busy"})", FinishOutcome::Unconfirmed, "/print/confirm", "2"},
        {"err 0 only inside the data", "01", kJob, R"({"err":1,"data":{"err":0}})", FinishOutcome::Unconfirmed,
         "/print/confirm", "2"},
        {"an HTML error page", "11", R"({"MT_ID":"M","Reprint":""})", "<html>502</html>", FinishOutcome::Unconfirmed,
         "/front/settle/print/confirm", "2"},
        {"liquor withdrawal refused", "18", R"({"QJ_ID":"Q"})", R"({"err":1})", FinishOutcome::Unconfirmed,
         "/wine/take/confirmPrint", "2"},
        {"reprint is never confirmed", "22", kReprint, R"({"err":0})", FinishOutcome::Removed, "", ""},
        {"pre-settlement has no confirmation", "22", R"({"MT_ID":"M","Reprint":""})", R"({"err":1})",
         FinishOutcome::Removed, "", ""},
        {"deposit slip has no confirmation", "21", R"({"DSD_ID":"D"})", R"({"err":1})", FinishOutcome::Removed, "", ""},
        {"content printed from the page", "00", R"([{"flag":"cut"}])", R"({"err":1})", FinishOutcome::Removed, "", ""},
    };
    for (const Row &r : rows) {
        TSafeList q;
        // Neighbours on both sides show whether an unconfirmed line stays in its place or moves.
        q.PushLine("02{\"GroupID\":\"before\"}0");
        q.PushLine(r.billType + r.id + "1");
        q.PushLine("02{\"GroupID\":\"after\"}0");
        clearRequests();
        reply(r.cloudReply);
        PrintJobFinisher finisher(q, *api, sysset, &speaker, clock);

        EXPECT_EQ(finisher.finishPrinted(r.billType, r.id), r.outcome) << r.label;

        Lines expected{"02{\"GroupID\":\"before\"}0"};
        if (!r.stateAfter.empty())
            expected.push_back(r.billType + r.id + r.stateAfter); // in place, not moved
        expected.push_back("02{\"GroupID\":\"after\"}0");
        EXPECT_EQ(q.Lines(), expected) << r.label;

        const auto sent = requests();
        if (r.path.empty()) {
            EXPECT_TRUE(sent.empty()) << r.label;
        } else {
            ASSERT_EQ(sent.size(), 1u) << r.label;
            EXPECT_EQ(sent[0].path, r.path) << r.label;
            // The posted body must be the id exactly as finishPrinted received it.
            EXPECT_EQ(sent[0].body, r.id) << r.label << ": the job id is the whole body";
        }
    }
}

TEST_F(ConfirmCloudTest, RetryingAConfirmation)
{
    const std::string live = sysset.URL;
    const std::string dead = deadUrl();
    struct Row {
        const char *label;
        std::string billType, id, url, cloudReply;
        FinishOutcome outcome;
        ConfirmReply reply;
        Lines after;
    };
    // Unreachable means Requeued: the line moves behind 01{B}0 and keeps state 2. Any answer, a
    // refusal included, ends the retries and removes the line. The out-parameter tells which reply
    // ended them.
    const std::vector<Row> rows{
        {"cloud unreachable: to the tail, still unconfirmed", "18", R"({"QJ_ID":"Q"})", dead, "",
         FinishOutcome::Requeued, ConfirmReply::Unreachable, {"01{B}0", R"(18{"QJ_ID":"Q"}2)"}},
        {"production ticket, cloud unreachable after three attempts", "01", kJob, dead, "", FinishOutcome::Requeued,
         ConfirmReply::Unreachable, {"01{B}0", "01" + kJob + "2"}},
        {"any answer ends the retries", "01", kJob, live, R"({"err":1,"msg":"no such order"})",
         FinishOutcome::Removed, ConfirmReply::Refused, {"01{B}0"}},
        {"confirmed", "02", R"({"GroupID":"G"})", live, R"({"err":0})", FinishOutcome::Removed,
         ConfirmReply::Confirmed, {"01{B}0"}},
    };
    for (const Row &r : rows) {
        TSafeList q;
        q.PushLine(r.billType + r.id + "2");
        q.PushLine("01{B}0");
        sysset.URL = r.url;
        reply(r.cloudReply);
        PrintJobFinisher finisher(q, *api, sysset, &speaker, clock);
        // got starts value-initialized, so every row must write it for its expected reply to show.
        ConfirmReply got{};
        EXPECT_EQ(finisher.retryConfirmation(r.billType, r.id, &got), r.outcome) << r.label;
        EXPECT_EQ(got, r.reply) << r.label;
        EXPECT_EQ(q.Lines(), r.after) << r.label;
    }

    // A type without a confirmation path is simply dropped.
    TSafeList q;
    q.PushLine("21{D}2");
    clearRequests();
    PrintJobFinisher finisher(q, *api, sysset, &speaker, clock);
    // No reply pointer is passed here. With no path for type 21, the job is dropped without a
    // request.
    EXPECT_EQ(finisher.retryConfirmation("21", "{D}"), FinishOutcome::Removed);
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_TRUE(requests().empty());
}

TEST_F(ConfirmCloudTest, FailedPrintsAndRefusedFetches)
{
    PrintJobFinisherOptions options;
    // A short pause keeps the wait before a failed job is requeued brief.
    options.failedPrintPause = 5ms;
    PrintJobFinisher finisher(queue, *api, sysset, &speaker, clock, options);

    queue.PushLine("01" + kJob + "1");
    queue.PushLine("01" + kHand + "1");
    queue.PushLine("22" + kReprint + "1");
    queue.PushLine(R"(00[{"flag":"cut"}]1)");
    queue.PushLine("02{\"GroupID\":\"W\"}0");

    // A failed plain job goes to the tail with state 0. A failed Hand job or content array, and a
    // reprint whose fetch was refused, are dropped. Only W and kJob remain.
    EXPECT_EQ(finisher.finishFailedPrint("01", kJob), FinishOutcome::Requeued);
    EXPECT_EQ(finisher.finishFailedPrint("01", kHand), FinishOutcome::Removed);
    EXPECT_EQ(finisher.finishRefusedFetch("22", kReprint), FinishOutcome::Removed);
    EXPECT_EQ(finisher.finishFailedPrint("00", R"([{"flag":"cut"}])"), FinishOutcome::Removed);
    EXPECT_EQ(queue.Lines(), (Lines{"02{\"GroupID\":\"W\"}0", "01" + kJob + "0"}));

    // W is taken first, as a worker would take it. The refused fetch then moves W behind kJob with
    // state 0.
    queue.QueryAndChangeState();
    EXPECT_EQ(finisher.finishRefusedFetch("02", "{\"GroupID\":\"W\"}"), FinishOutcome::Requeued);
    EXPECT_EQ(queue.Lines(), (Lines{"01" + kJob + "0", "02{\"GroupID\":\"W\"}0"}));

    finisher.dropJob("01", kJob);
    EXPECT_EQ(queue.Lines(), (Lines{"02{\"GroupID\":\"W\"}0"}));
    // None of these outcomes involves a confirmation, so the cloud never heard from the finisher.
    EXPECT_TRUE(requests().empty());
}

TEST_F(ConfirmCloudTest, TheFailedPrintPauseEndsWhenTheWorkerStops)
{
    PrintJobFinisherOptions options;
    // The pause is far longer than the test may wait, so only Close can end it early.
    options.failedPrintPause = 60s;
    PrintJobFinisher finisher(queue, *api, sysset, &speaker, clock, options);
    queue.PushLine("01" + kJob + "1");
    auto finishing = std::async(std::launch::async, [&] { return finisher.finishFailedPrint("01", kJob); });
    // The sleep lets the finisher enter its pause before the queue is closed.
    std::this_thread::sleep_for(20ms);
    queue.Close();
    ASSERT_EQ(finishing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finishing.get(), FinishOutcome::Requeued);
}

TEST(ChuPinReminder, SpeaksAfterAQuietPeriodOnly)
{
    struct Row {
        const char *label;
        std::string billType, deviceType;
        int minutes;
        int secondsSinceLast;
        bool spoken;
        bool timeUpdated;
    };
    // A reminder needs device type "2", a limit above 0 minutes, bill type 01, and more than limit
    // times 60 seconds since the last ticket. For 5 minutes, 301 s speaks but 300 s does not.
    // Eligible tickets update the time even when nothing is spoken; ineligible ones leave it
    // untouched.
    const std::vector<Row> rows{
        {"299 s after the last ticket", "01", "2", 5, 299, false, true},
        {"300 s is not more than 5 min", "01", "2", 5, 300, false, true},
        {"301 s after the last ticket", "01", "2", 5, 301, true, true},
        {"not a production device", "01", "1", 5, 3600, false, false},
        {"reminder switched off", "01", "2", 0, 3600, false, false},
        {"not a production ticket", "02", "2", 5, 3600, false, false},
    };
    for (const Row &r : rows) {
        TSysset sysset;
        sysset.deviceType = r.deviceType;
        sysset.nChuPinDaYinYuYinTiXingXianZhiFenZhong = r.minutes;
        const std::int32_t now = 1714536000;
        sysset.nChuPinDaYinTime = now - r.secondsSinceLast;
        RecordingSpeaker speaker;
        EXPECT_EQ(remindNewChuPin(r.billType, sysset, &speaker, now), r.spoken) << r.label;
        EXPECT_EQ(speaker.said(), r.spoken ? std::vector<std::string>{"有新订单了"} : std::vector<std::string>{})
            << r.label;
        EXPECT_EQ(sysset.nChuPinDaYinTime, r.timeUpdated ? now : now - r.secondsSinceLast) << r.label;
    }
}

TEST_F(ConfirmCloudTest, APrintedProductionTicketIsAnnouncedBeforeItIsConfirmed)
{
    sysset.deviceType = "2";
    // With a one-minute limit, the second ticket 30 s later stays silent.
    sysset.nChuPinDaYinYuYinTiXingXianZhiFenZhong = 1;
    PrintJobFinisher finisher(queue, *api, sysset, &speaker, clock);

    queue.PushLine("01" + kJob + "1");
    EXPECT_EQ(finisher.finishPrinted("01", kJob), FinishOutcome::Removed);
    EXPECT_EQ(speaker.said().size(), 1u) << "the first ticket of the day is news";
    // The stored time is the manual clock's now in Unix seconds.
    EXPECT_EQ(sysset.nChuPinDaYinTime, DateTimeToUnixDate(clock.now()));

    clock.set(clock.now().addSecs(30));
    queue.PushLine("01" + kHand + "1");
    EXPECT_EQ(finisher.finishPrinted("01", kHand), FinishOutcome::Removed);
    EXPECT_EQ(speaker.said().size(), 1u) << "30 s later the kitchen is still at the printer";
    // Both production tickets were still confirmed, spoken or not.
    EXPECT_EQ(requests().size(), 2u);
}

} // namespace
