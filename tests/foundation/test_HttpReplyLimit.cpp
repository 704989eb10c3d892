// Reply bodies are bounded after decoding, for every entry point of the
// cloud client and for the transport under it: hostile replies from a real
// local server (long, chunked without a length, a gzip stream that inflates
// far past the limit) are cut off as they arrive, with the process's memory
// under a stated ceiling; replies up to the limit still arrive byte for
// byte.

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/HttpApi.h"
#include "foundation/HttpTransport.h"
#include "foundation/JsonValue.h"

#include "support/LargeReplyServer.h"
#include "support/PeakMemory.h"
#include "support/RecordingDebugSink.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace ktv;
using ktv::test::LargeReplyServer;
using ktv::test::PeakMemory;

namespace {

constexpr std::uint64_t kLimit = kMaxHttpReplyBytes;
constexpr std::uint64_t kMiB = 1024 * 1024;
// A reply at the limit is held once and handed back (its buffer may have
// grown by doubling): well under four times the limit. A refused one never
// comes near it; unbounded, the inflating reply below alone took 256 MiB.
constexpr std::int64_t kCeilingKiB = 4 * kLimit / 1024;
constexpr std::uint64_t kBombBytes = 256 * kMiB;

class HttpReplyLimit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new LargeReplyServer;
        server->start();
        // Made before any measurement; they stay with the server.
        server->gzipOf(kLimit);
        server->gzipOf(kBombBytes);
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    static std::string url(const std::string &path) { return server->baseUrl() + path; }

    static void expectRefused(const std::string &reply, const std::string &what)
    {
        const nlohmann::ordered_json parsed = parseJson(reply);
        ASSERT_FALSE(parsed.is_discarded()) << what << ": " << reply.substr(0, 200);
        EXPECT_EQ(GetJsonValue(parsed, "err"), "1") << what;
        EXPECT_EQ(GetJsonValue(parsed, "Exception"), kHttpReplyTooLarge) << what;
        EXPECT_NE(GetJsonValue(parsed, "msg").find(std::to_string(kLimit)), std::string::npos) << what << ": " << reply;
    }

    static LargeReplyServer *server;
};

LargeReplyServer *HttpReplyLimit::server = nullptr;

TEST_F(HttpReplyLimit, RepliesOverTheLimitAreCutOffAndOnesUpToItArriveWhole)
{
    struct Row {
        const char *name;
        std::string path;
        std::uint64_t decodedBytes;
        bool passes;
    };
    const std::vector<Row> rows{
        {"plain, at the limit", "/plain/" + std::to_string(kLimit), kLimit, true},
        {"plain, one byte over", "/plain/" + std::to_string(kLimit + 1), kLimit + 1, false},
        {"chunked, at the limit", "/chunked/" + std::to_string(kLimit), kLimit, true},
        {"chunked, 64 MiB", "/chunked/" + std::to_string(64 * kMiB), 64 * kMiB, false},
        {"gzip, inflating to the limit", "/gzip/" + std::to_string(kLimit), kLimit, true},
        {"gzip, inflating to 256 MiB", "/gzip/" + std::to_string(kBombBytes), kBombBytes, false},
    };
    HttpApi api;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto peak = PeakMemory::start();
        const std::uint64_t wireBefore = server->wireBytes();
        const std::string reply = api.GetWebPage(url(row.path));
        const std::uint64_t wire = server->wireBytes() - wireBefore;
        if (row.passes) {
            EXPECT_TRUE(ktv::test::isPattern(reply, row.decodedBytes)) << reply.size() << " bytes";
        } else {
            expectRefused(reply, row.name);
        }
        if (peak) {
            EXPECT_LT(peak->riseKiB(), kCeilingKiB);
            std::printf("[ figures  ] %s: peak rose %lld KiB\n", row.name, static_cast<long long>(peak->riseKiB()));
        }
        if (row.path.rfind("/gzip/", 0) == 0) {
            // Small on the wire whatever it inflates to.
            EXPECT_LT(wire, row.decodedBytes / 100);
        }
    }
    EXPECT_EQ(api.oversizedReplies(), 3u);
}

TEST_F(HttpReplyLimit, EveryEntryPointHasTheSameBound)
{
    const std::string bomb = url("/gzip/" + std::to_string(kBombBytes));
    test::RecordingDebugSink sink;
    HttpApi api(HttpApiOptions::terminal(), &sink);

    expectRefused(api.PostWebPage(bomb, {}), "PostWebPage GET");
    expectRefused(api.PostWebPage(bomb, {R"({"ID":"1"})"}), "PostWebPage POST");
    expectRefused(api.PostWebPageNoHeader(bomb, {"a=1", "b=2"}), "PostWebPageNoHeader");
    expectRefused(api.GetWebPage(bomb), "GetWebPage");

    // A call that is retried on transport failures is not retried for its
    // size: the next reply would be the same.
    const int before = server->requests();
    expectRefused(api.PostWebPage(url("/chunked/" + std::to_string(2 * kLimit) + "/print/confirm"), {"{}"}),
                  "confirmation");
    EXPECT_EQ(server->requests() - before, 1);

    std::ostringstream stream;
    EXPECT_FALSE(api.GetUrlStream(bomb, stream));
    EXPECT_TRUE(stream.str().empty());
    // A caller may ask for a smaller bound.
    EXPECT_FALSE(api.GetUrlStream(url("/plain/1001"), stream, 1000));
    EXPECT_TRUE(stream.str().empty());
    EXPECT_TRUE(api.GetUrlStream(url("/plain/1000"), stream, 1000));
    EXPECT_TRUE(ktv::test::isPattern(stream.str(), 1000));
    EXPECT_EQ(api.oversizedReplies(), 7u);

    // A refused call is recorded as a failure, like a transport error.
    ASSERT_FALSE(sink.always().empty());
    EXPECT_EQ(GetJsonValue(sink.always().front().substr(1), "RESULT.Exception"), kHttpReplyTooLarge);

    // The debug uploader calls the transport itself.
    HttpRequest request;
    request.url = bomb;
    const auto direct = httpPerform(request);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), kHttpReplyTooLarge);
}

TEST_F(HttpReplyLimit, AnEpisodeOfRefusalsWritesOneLogLineWithoutTheQuerysSecrets)
{
    test::TempDir dir;
    startDailyLog(dir.path());
    HttpApi api;
    const std::string address = url("/plain/" + std::to_string(kLimit + 1) + "?token=secret-in-query&room=7");
    for (int i = 0; i < 3; ++i)
        expectRefused(api.GetWebPage(address), "refusal " + std::to_string(i));
    stopDailyLog();

    EXPECT_EQ(api.oversizedReplies(), 3u);
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        log += fromAnsi(test::readFile(entry.path()));
    const std::string line = "输入超出限制: HTTP reply body over its size limit after decoding (" +
                             std::to_string(kLimit) + " bytes, " + server->baseUrl() + "/plain/" +
                             std::to_string(kLimit + 1) + "?token=***&room=7)";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one line for the episode:\n" << log;
    EXPECT_EQ(log.find("secret-in-query"), std::string::npos) << log;
}

} // namespace
