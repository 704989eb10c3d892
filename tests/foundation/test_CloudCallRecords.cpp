// The cloud client and the debug store together: which calls end up as rows
// in debug.db, with the login reply switching debug mode on.

#include "foundation/DebugStore.h"
#include "foundation/Encoding.h"
#include "foundation/HttpApi.h"

#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <thread>

using namespace ktv;
using json = nlohmann::ordered_json;

namespace {

// Reads flag and src of every row of the log table, in id order, with the database opened
// read-only; if it cannot be opened or the query prepared, nothing is returned.
std::vector<std::pair<std::string, std::string>> rows(const std::filesystem::path &db)
{
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, "select flag,src from log order by id", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                                 reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
        }
        // sqlite3_finalize accepts a null statement, so it runs whether or not prepare succeeded.
        sqlite3_finalize(st);
    }
    // A failed open can still hand back a handle, so close is called in either case.
    sqlite3_close(h);
    return out;
}

} // namespace

TEST(CloudCallRecords, OnlyFailuresAreStoredUntilTheLoginSwitchesDebugModeOn)
{
    test::LocalHttpServer server;
    // The fake cloud answers every POST: /PROD/fail with an error, /PROD/oauth/device with debug
    // on and a token, and any other path with success.
    server.server().Post(".*", [](const httplib::Request &req, httplib::Response &res) {
        if (req.path == "/PROD/fail")
            res.set_content(R"({"err":"1","msg":"库存不足"})", "application/json");
        else if (req.path == "/PROD/oauth/device")
            res.set_content(R"({"err":"0","IsDebug":"1","Token":"tk-123"})", "application/json");
        else
            res.set_content(R"({"err":"0"})", "application/json");
    });
    server.start();
    const std::string base = server.baseUrl() + "/PROD";

    test::TempDir dir;
    TDebugStore store(DebugStoreVariant::Terminal, dir.path(), SystemClock::instance(),
                      DebugStoreOptions{std::chrono::milliseconds(20)});
    store.StartDebug();
    ASSERT_TRUE(store.writerRunning());
    HttpApi api(HttpApiOptions::terminal(), &store);

    api.PostWebPage(base + "/ok", {"{}"});    // routine, debug mode off: dropped
    api.PostWebPage(base + "/fail", {"{}"});  // failure: always kept
    api.PostWebPage(base + "/oauth/device", {R"({"Mac":"AA"})"}); // login: switches debug on, kept
    api.PostWebPage(base + "/ok", {"{}"});    // routine, now kept
    api.PostWebPage(base + "/ping", {"{}"});  // never kept
    store.stop(); // writes what is queued

    // Three rows in call order: the failure with flag "1", the login with flag "0", then the
    // second /ok; the first /ok and /ping leave no row.
    const auto stored = rows(store.databasePath());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].first, "1");
    // Only the failure's src goes through fromAnsi before parsing; the third row is parsed as
    // stored.
    EXPECT_EQ(json::parse(fromAnsi(stored[0].second))["API"], base + "/fail");
    EXPECT_EQ(stored[1].first, "0");
    EXPECT_EQ(stored[1].second.find("tk-123"), std::string::npos) << "the token is never stored in the clear";
    EXPECT_EQ(json::parse(stored[2].second)["API"], base + "/ok");
}
