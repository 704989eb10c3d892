// A production device scanning a meal ticket, against the replacement cloud:
// the two cloud calls, the "04" job on the bound print worker and the speech.
#include "BrowserFixture.h"

#include "support/CloudProcess.h"
#include "support/EventLoopWait.h"

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace ktv::test {
namespace {

constexpr auto kMealCode1 = "http://127.0.0.1/meal?code=MC1001";
constexpr auto kMealCode2 = "http://127.0.0.1/meal?code=MC1002";

class MealTicket : public BrowserFixture {
protected:
    void SetUp() override
    {
        BrowserFixture::SetUp();
        ASSERT_TRUE(m_cloud.start()) << m_cloud.lastError();
        m_sysset.URL = m_cloud.apiUrl();
        m_sysset.deviceType = "2";
        makeHost();
        ASSERT_TRUE(loadPage());
    }

    void scan(const std::string &code)
    {
        m_clock.set(m_clock.now().addSecs(10));
        typeKeys(QString::fromStdString(code), 10, true);
    }
    bool waitSpoken(std::size_t count) { return waitUntil([&] { return m_spoken.size() >= count; }, 15s); }

    CloudProcess m_cloud;
};

TEST_F(MealTicket, AValidTicketPrintsOnTheBoundWorkerAndSpeaksTheReply)
{
    scan(kMealCode1);
    ASSERT_TRUE(waitSpoken(1));
    EXPECT_EQ(m_spoken, std::vector<std::string>{"就餐确认成功，请取餐"});
    ASSERT_EQ(m_printed.size(), 1u);
    EXPECT_EQ(m_printed[0].first, "04");
    const auto job = nlohmann::ordered_json::parse(m_printed[0].second, nullptr, false);
    ASSERT_TRUE(job.is_object()) << m_printed[0].second;
    // Exactly these two members, in this order, as strings.
    ASSERT_EQ(job.size(), 2u);
    EXPECT_EQ(job.begin().key(), "YGJC_ID");
    EXPECT_TRUE(job["YGJC_ID"].is_string());
    EXPECT_FALSE(job["YGJC_ID"].get<std::string>().empty());
    EXPECT_EQ(job["M_ID"], "M1001");
    // Nothing went to the page.
    EXPECT_TRUE(pageCalls().empty());

    // The same ticket again: the cloud's refusal is spoken, nothing prints.
    scan(kMealCode1);
    ASSERT_TRUE(waitSpoken(2));
    EXPECT_EQ(m_spoken[1], "该餐券已使用");
    EXPECT_EQ(m_printed.size(), 1u);
}

TEST_F(MealTicket, WithoutABoundWorkerTheReplyIsStillSpoken)
{
    m_boundWorker = false;
    scan(kMealCode2);
    ASSERT_TRUE(waitSpoken(1));
    EXPECT_EQ(m_spoken[0], "就餐确认成功，请取餐");
}

TEST_F(MealTicket, UnknownAndForgedCodesAreInvalid)
{
    // The second one would decode as MC1001 if the code were pasted into the
    // request body: a later duplicate "QR" member overrides the first.
    const std::string codes[] = {
        "http://127.0.0.1/meal?code=NOPE",
        std::string("http://x\",\"QR\":\"") + kMealCode1,
    };
    std::size_t n = 0;
    for (const auto &code : codes) {
        SCOPED_TRACE(code);
        scan(code);
        ASSERT_TRUE(waitSpoken(++n));
        EXPECT_EQ(m_spoken.back(), "无效的二维码");
    }
    EXPECT_TRUE(m_printed.empty());
    EXPECT_TRUE(pageCalls().empty());
}

TEST_F(MealTicket, AnUnreachableCloudEndsTheFlowSilently)
{
    m_cloud.stop();
    scan(kMealCode1);
    spin(1500ms);
    EXPECT_TRUE(m_spoken.empty());
    EXPECT_TRUE(m_printed.empty());

    // Other device types send the address to the page.
    m_sysset.deviceType = "1";
    scan(kMealCode1);
    ASSERT_TRUE(waitUntil([&] { return !pageCalls().empty(); }, 5s));
    EXPECT_EQ(pageCalls()[0].second, std::string(R"({"serialNo":")") + kMealCode1 + "\"}");
}

} // namespace
} // namespace ktv::test
