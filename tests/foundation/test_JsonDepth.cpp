// JSON from outside is refused when it nests deeper than the bound, before
// anything recursive walks it; a reply built to exhaust the stack must come
// back as an ordinary "not JSON" case on any thread.

#include "foundation/HttpApi.h"
#include "foundation/JsonValue.h"

#include "support/LocalHttpServer.h"
#include "support/RecordingDebugSink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

using namespace ktv;
using json = nlohmann::ordered_json;

namespace {

std::string nested(std::size_t depth, const std::string &open = "[", const std::string &close = "]",
                   const std::string &inner = "1")
{
    std::string s;
    for (std::size_t i = 0; i < depth; ++i)
        s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i)
        s += close;
    return s;
}

// AddressSanitizer's red zones make every frame several times larger, so the
// accepted depth needs more room there; either size is far below what a walk
// recursing once per level of a 60,000-deep reply needs.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 4 * 1024 * 1024;
#else
constexpr std::size_t kSmallStack = 512 * 1024;
#endif

// Runs `body` on a thread with a small stack, as worker threads may have:
// a walk that recurses once per level of a deep reply overflows it at once.
void onSmallStack(std::function<void()> body)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStack);
    pthread_t thread;
    auto trampoline = [](void *arg) -> void * {
        (*static_cast<std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace

TEST(JsonDepth, NestingIsBoundedOutsideStringsOnly)
{
    struct Case {
        const char *name;
        std::string text;
        bool accepted;
    };
    const std::string deepString = "\"" + nested(600) + "\"";
    const Case cases[] = {
        {"arrays at the bound", nested(kMaxJsonDepth), true},
        {"arrays one past the bound", nested(kMaxJsonDepth + 1), false},
        {"objects one past the bound", nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
        {"objects and arrays mixed past the bound", nested(kMaxJsonDepth / 2 + 1, "{\"a\":[", "]}"), false},
        {"brackets inside a string do not count", "{\"a\":" + deepString + "}", true},
        {"an escaped quote does not end the string",
         "{\"a\":\"\\\"" + std::string(600, '[') + "\"}", true},
        {"an escaped backslash does end it", "[\"\\\\\"," + nested(kMaxJsonDepth) + "]", false},
        {"stray closers buy no depth", std::string(100, ']') + nested(kMaxJsonDepth + 1), false},
        {"the crash reply: 60,000 brackets", nested(60000, "[", "]", ""), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonDepthWithin(c.text), c.accepted);
        auto parsed = parseOutsideJson(c.text);
        if (c.accepted) {
            // Well-formed cases parse; the stray-closer one is not JSON anyway.
            EXPECT_TRUE(parsed.has_value());
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), "JSON nested deeper than 512 levels");
            EXPECT_TRUE(parseJson(c.text).is_discarded());
            EXPECT_EQ(GetJsonValue(c.text, "a"), "");
        }
    }
    EXPECT_EQ(parseOutsideJson("not json").error(), "not a JSON text");
    EXPECT_EQ(GetJsonValue(R"({"err":"1"})", "err"), "1");
}

TEST(JsonDepth, DeepCloudReplyIsANonJsonReplyNotACrash)
{
    const std::string deep = nested(60000, "[", "]", "");
    test::LocalHttpServer server;
    server.server().Post(".*", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(deep, "application/json");
    });
    server.start();
    test::RecordingDebugSink sink;
    sink.switchDebugModeOn();
    HttpApi api(HttpApiOptions::terminal(), &sink);

    std::string reply, replyToDeepParams;
    onSmallStack([&] {
        reply = api.PostWebPage(server.baseUrl() + "/PROD/print/list", {"{}"});
        // A page argument just as deep, with an ordinary reply this time.
        replyToDeepParams = api.PostWebPage(server.baseUrl() + "/PROD/oauth/device", {deep});
    });
    // The caller gets the body unchanged and reads it as "not JSON".
    EXPECT_EQ(reply.size(), deep.size());
    EXPECT_TRUE(parseJson(reply).is_discarded());

    // Both calls are recorded, without the member that could not be read.
    const auto records = sink.debugOnly();
    ASSERT_EQ(records.size(), 2u);
    const json first = json::parse(records[0].substr(1));
    EXPECT_EQ(first["API"], server.baseUrl() + "/PROD/print/list");
    EXPECT_TRUE(first.contains("PARAMS"));
    EXPECT_FALSE(first.contains("RESULT"));
    const json second = json::parse(records[1].substr(1));
    EXPECT_FALSE(second.contains("PARAMS"));
}

TEST(JsonDepth, RedactionReachesEveryLevelTheParserAccepts)
{
    // A secret at the deepest accepted level is still found.
    std::string text;
    for (std::size_t i = 0; i + 1 < kMaxJsonDepth; ++i)
        text += "[";
    text += R"({"token":"deep-secret"})";
    for (std::size_t i = 0; i + 1 < kMaxJsonDepth; ++i)
        text += "]";
    std::string redacted;
    onSmallStack([&] { redacted = redactSecrets(text); });
    EXPECT_EQ(redacted.find("deep-secret"), std::string::npos);
    EXPECT_NE(redacted.find(R"({"token":"***"})"), std::string::npos);
}
