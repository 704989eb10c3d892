/*
 * Tests how ReplyEnvelope classifies a cloud reply: whether it is a JSON object, whether it
 * failed, whether err is 0, whether the device is unregistered, and which message it shows.
 * Failure is err 1 (as text or number), or any text that is not a JSON object, whose raw text then
 * becomes the message. A missing or other err counts as neither a failure nor err 0. raw() always
 * returns the input unchanged.
 */
#include "foundation/HttpApi.h"
#include "foundation/ReplyEnvelope.h"

#include <gtest/gtest.h>

using namespace ktv;

namespace {

struct Row {
    const char *label;
    std::string reply;
    // Expected flags in the order checked below: isJson, failed, ok0, notRegistered.
    bool isJson, failed, ok0, notRegistered;
    std::string message;
};

TEST(ReplyEnvelope, ClassifiesRepliesTheSameWayEverywhere)
{
    const std::vector<Row> rows{
        {"success with err 0", R"({"err":"0","msg":"","data":{"ID":"1"}})", true, false, true, false, ""},
        {"failure with message", R"({"err":"1","msg":"设备已停用"})", true, true, false, false, "设备已停用"},
        {"numeric err 1", R"({"err":1,"msg":"x"})", true, true, false, false, "x"},
        {"not registered", R"({"err":"2","msg":"未注册"})", true, false, false, true, "未注册"},
        {"no err is success for most callers", R"({"data":[]})", true, false, false, false, ""},
        {"other err is success for most callers", R"({"err":"3"})", true, false, false, false, ""},
        {"failure without msg or Exception shows nothing", R"({"err":"1"})", true, true, false, false, ""},
        {"HTML error page", "<html><body>502 Bad Gateway</body></html>", false, true, false, false,
         "<html><body>502 Bad Gateway</body></html>"},
        {"empty body", "", false, true, false, false, ""},
        {"bare number is not an envelope", "1", false, true, false, false, "1"},
        {"array is not an envelope", R"([{"err":"0"}])", false, true, false, false, R"([{"err":"0"}])"},
    };
    for (const Row &r : rows) {
        const ReplyEnvelope e(r.reply);
        EXPECT_EQ(e.isJson(), r.isJson) << r.label;
        EXPECT_EQ(e.failed(), r.failed) << r.label;
        EXPECT_EQ(e.ok0(), r.ok0) << r.label;
        EXPECT_EQ(e.notRegistered(), r.notRegistered) << r.label;
        EXPECT_EQ(e.message(), r.message) << r.label;
        EXPECT_EQ(e.raw(), r.reply) << r.label;
    }
}

TEST(ReplyEnvelope, TransportErrorReplyIsAFailureWithItsMessage)
{
    // errorReply wraps a transport message as a JSON object with err "1", so it classifies like a
    // cloud failure; the quotes inside the message survive the round trip.
    const ReplyEnvelope e(HttpApi::errorReply("Couldn't connect to server \"x\""));
    EXPECT_TRUE(e.isJson());
    EXPECT_TRUE(e.failed());
    EXPECT_EQ(e.err(), "1");
    EXPECT_EQ(e.message(), "Couldn't connect to server \"x\"");
}

TEST(ReplyEnvelope, GivesDataAndMembers)
{
    // A null msg reads as empty; for a non-JSON text both data() and document() are null rather
    // than throwing.
    const ReplyEnvelope e(R"({"err":"0","data":[{"SP_ID":"A","SP_Value":"1"}],"Current":{"ID":"CS9"},"msg":null})");
    ASSERT_TRUE(e.data().is_array());
    EXPECT_EQ(e.data().size(), 1u);
    EXPECT_EQ(e.value("Current.ID"), "CS9");
    EXPECT_EQ(e.value("data[0].SP_ID"), "A");
    EXPECT_TRUE(e.object("Current").is_object());
    EXPECT_EQ(e.msg(), "");
    EXPECT_TRUE(ReplyEnvelope("oops").data().is_null());
    EXPECT_TRUE(ReplyEnvelope("oops").document().is_null());
}

} // namespace
