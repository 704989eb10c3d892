// The replacement cloud as a real process: login and registration, the
// parameters the terminal loads, the print flow from order to confirmation,
// pushes through a real broker, and scripted failures.

#include "support/ChildProcess.h"
#include "support/CloudPushFixture.h"
#include "support/CloudProcess.h"
#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <regex>
#include <set>

using ktv::test::ChildProcess;
using ktv::test::CloudProcess;
using Json = nlohmann::ordered_json;

namespace {

// A MAC that the fixture registers as the venue's master cashier (login Type "1", IsMaster "1").
const char *kCashierMac = "02:4B:54:56:00:01";
// The venue ID that logins return and that the push topics end with.
const char *kVenueId = "CS0001";

// Reads a member as text: "" when it is absent or the value is not an object, the value for
// strings, and the JSON dump otherwise (0 gives "0").
std::string text(const Json &j, const char *key)
{
    if (!j.is_object() || !j.contains(key))
        return {};
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// Each test starts its own cloud process and fails at once if the start fails.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.lastError(); }

    // Places a bill through the admin "/order" call and returns its "data", which holds "jobId"
    // and "published".
    Json order(const Json &request)
    {
        auto r = cloud.admin("/order", request);
        EXPECT_EQ(text(r.json, "err"), "0") << r.body;
        return r.json["data"];
    }

    // Posts to an unprinted-list path and copies the entries of "data". Iterating a null json
    // yields nothing, so a reply without "data" gives an empty vector.
    std::vector<Json> unprinted(const std::string &listPath, const Json &body = Json::object())
    {
        auto r = cloud.post(listPath, body);
        EXPECT_EQ(text(r.json, "err"), "0") << r.body;
        std::vector<Json> out;
        for (const auto &e : r.json["data"])
            out.push_back(e);
        return out;
    }

    CloudProcess cloud;
};

TEST_F(CloudTest, RegisteredMacLogsInWithTheVenue)
{
    // Logs in with the registered cashier MAC.
    auto r = cloud.post("/oauth/device", {{"Mac", kCashierMac}, {"IP", "127.0.0.1"}});
    ASSERT_EQ(r.status, 200);
    const Json &j = r.json;
    EXPECT_EQ(text(j, "err"), "0");
    EXPECT_EQ(text(j, "Type"), "1");
    EXPECT_EQ(text(j, "IsMaster"), "1");
    EXPECT_EQ(text(j["Current"], "ID"), kVenueId);
    EXPECT_EQ(text(j["Current"], "Name"), "星光KTV(演示店)");
    EXPECT_FALSE(text(j["Current"]["UI"], "UIS_SYCP_Set").empty());
    EXPECT_FALSE(text(j["Current"]["UI"], "UIS_LogoURL").empty());
    EXPECT_EQ(text(j["Current"]["Fun"], "CSF_YinChuangDianDan"), "0");
    // The token is 32 characters long, and a new one is issued on every login.
    EXPECT_EQ(text(j, "Token").size(), 32u);
    // ServerTime is Unix seconds of the cloud's clock.
    long long serverTime = std::atoll(text(j, "ServerTime").c_str());
    EXPECT_LE(std::llabs(serverTime - (long long)std::time(nullptr)), 5);
    // The format travels as JSON text inside a string.
    ASSERT_TRUE(j["GDL_ZhangDanGeShi"].is_string());
    // Parsing with exceptions off returns a discarded value on bad text, so this checks that the
    // string holds valid JSON.
    EXPECT_FALSE(Json::parse(j["GDL_ZhangDanGeShi"].get<std::string>(), nullptr, false).is_discarded());
    ASSERT_TRUE(j["Print"].is_object());
    EXPECT_EQ(text(j["Print"], "IP"), "127.0.0.2");
    ASSERT_TRUE(j["PrintSet"].is_array());
    ASSERT_FALSE(j["PrintSet"].empty());
    // Every printer entry must carry each of these keys as a string; the first one missing stops
    // the test.
    for (const auto &p : j["PrintSet"]) {
        for (const char *key : {"ID", "Name", "Number", "FirstName", "SecondName", "Mode", "IP", "FontSize", "BillSize",
                                "ZhiZhangKuanDu", "CunJiuFlag", "CunJiuPrinter", "CunJiuDanZhiZhang", "XuShuaKa",
                                "FirstMode", "SecondMode", "FenKaiChuPinGeShi", "FenKaiChuPinGeShiSet"}) {
            ASSERT_TRUE(p.contains(key) && p[key].is_string()) << key << " in " << p.dump();
        }
        // Venue printers are loopback addresses only.
        EXPECT_EQ(text(p, "IP").rfind("127.", 0), 0u) << p.dump();
    }
    // Each login hands out a fresh token and is recorded for the tests.
    auto again = cloud.post("/oauth/device", {{"Mac", kCashierMac}, {"IP", "127.0.0.1"}});
    EXPECT_NE(text(again.json, "Token"), text(j, "Token"));
    auto logins = cloud.adminGet("/received?kind=login");
    ASSERT_EQ(logins.json["data"].size(), 2u);
    EXPECT_EQ(text(logins.json["data"][0]["body"], "Mac"), kCashierMac);
}

TEST_F(CloudTest, UnknownMacIsUnregisteredUntilCreatedThenGetsAType)
{
    const std::string mac = "02:00:5E:10:20:30";
    // err "2" marks a MAC that is not registered.
    auto before = cloud.post("/oauth/device", {{"Mac", mac}, {"IP", "127.0.0.9"}});
    EXPECT_EQ(text(before.json, "err"), "2");

    // Registration to another venue is refused and changes nothing.
    auto wrong = cloud.post("/create/device", {{"Flag", "0"}, {"CS_ID", "CS9999"}, {"Mac", mac}, {"IP", "127.0.0.9"}});
    EXPECT_EQ(text(wrong.json, "err"), "1");
    EXPECT_FALSE(text(wrong.json, "msg").empty());
    EXPECT_EQ(text(cloud.post("/oauth/device", {{"Mac", mac}}).json, "err"), "2");

    // Registration to the fixture's venue succeeds, and the next login gets that venue.
    auto created = cloud.post("/create/device", {{"Flag", "0"}, {"CS_ID", kVenueId}, {"Mac", mac}, {"IP", "127.0.0.9"}});
    EXPECT_EQ(text(created.json, "err"), "0");
    auto registered = cloud.post("/oauth/device", {{"Mac", mac}, {"IP", "127.0.0.9"}});
    EXPECT_EQ(text(registered.json, "err"), "0");
    EXPECT_EQ(text(registered.json["Current"], "ID"), kVenueId);
    // No type chosen yet: the terminal shows its device type window.
    EXPECT_EQ(text(registered.json, "Type"), "0");

    // Type "7" is refused and type "2" is accepted, and the login after the restart returns "2".
    EXPECT_EQ(text(cloud.post("/system/device/update", {{"GDL_MacNo", mac}, {"GDL_Type", "7"}}).json, "err"), "1");
    EXPECT_EQ(text(cloud.post("/system/device/update", {{"GDL_MacNo", mac}, {"GDL_Type", "2"}}).json, "err"), "0");

    // The registration lives in the database and survives a restart.
    cloud.stop();
    ASSERT_TRUE(cloud.start()) << cloud.lastError();
    auto afterRestart = cloud.post("/oauth/device", {{"Mac", mac}, {"IP", "127.0.0.9"}});
    EXPECT_EQ(text(afterRestart.json, "err"), "0");
    EXPECT_EQ(text(afterRestart.json, "Type"), "2");
}

TEST_F(CloudTest, ParametersClockAndRedirectAnswerWhatTheProgramsRead)
{
    // The check answers with integer Unix seconds in "data".
    auto check = cloud.get("/PROD/check/server");
    ASSERT_TRUE(check.json["data"].is_number_integer()) << check.body;
    EXPECT_LE(std::llabs(check.json["data"].get<long long>() - (long long)std::time(nullptr)), 5);

    // The admin clock moves the server time the check answers, both ways.
    for (long long offset : {3601LL, -3600LL, 0LL}) {
        auto set = cloud.admin("/clock", {{"offset", offset}});
        EXPECT_EQ(text(set.json, "err"), "0") << set.body;
        auto moved = cloud.get("/PROD/check/server");
        EXPECT_LE(std::llabs(moved.json["data"].get<long long>() - offset - (long long)std::time(nullptr)), 5)
            << offset;
    }
    // A non-numeric offset is refused.
    EXPECT_EQ(text(cloud.admin("/clock", {{"offset", "soon"}}).json, "err"), "1");

    auto date = cloud.post("/comm/sysDate", Json::object());
    // The date must have the form YYYY-MM-DD.
    EXPECT_TRUE(std::regex_match(text(date.json, "date"), std::regex(R"(\d{4}-\d{2}-\d{2})"))) << date.body;

    auto all = cloud.post("/system/syspara/list", Json::object());
    ASSERT_TRUE(all.json["data"].is_array());
    // More than 20 parameters, each with string SP_ID and SP_Value.
    EXPECT_GT(all.json["data"].size(), 20u);
    for (const auto &p : all.json["data"])
        ASSERT_TRUE(p["SP_ID"].is_string() && p["SP_Value"].is_string()) << p.dump();
    // The agent asks for its one parameter and reads data[0].
    auto agent = cloud.post("/system/syspara/list", {{"SP_ID", "ShiXuQi"}});
    ASSERT_EQ(agent.json["data"].size(), 1u);
    EXPECT_EQ(text(agent.json["data"][0], "SP_Value"), "1");

    // The redirect answers with the API name "PROD" and a broker host but never a port.
    auto redirect = cloud.post("/redirect", {{"CS_ID", kVenueId}, {"SPD_ID", "QV_EXE"}, {"ExeVer", "1"}});
    EXPECT_EQ(text(redirect.json, "API"), "PROD");
    EXPECT_TRUE(redirect.json.contains("MQTT_Host"));
    // The broker port belongs to the terminal's deployment settings; the
    // redirect never names one.
    EXPECT_FALSE(redirect.json.contains("MQTT_Port")) << redirect.body;

    // The query's "Topic" must appear percent-encoded in the returned URL ("/" becomes %2F).
    auto qr = cloud.post("/oauth/miniQR", {{"Path", "/pages/oauth/scanregdevice/index"},
                                           {"Query", {{"Topic", "/device/ABC"}, {"Mac", "02:00:5E:00:00:01"},
                                                      {"IP", "127.0.0.9"}, {"Flag", "0"}}}});
    EXPECT_NE(text(qr.json, "url").find("Topic=%2Fdevice%2FABC"), std::string::npos) << qr.body;

    // A body that is not JSON is refused in the envelope.
    auto bad = cloud.postRaw("/system/syspara/list", "not json");
    EXPECT_EQ(text(bad.json, "err"), "1");
}

// The makeup device loads the redirect's "Url" with "?Mac=...&IP=..."
// appended; the page it ends on still has them.
TEST_F(CloudTest, MakeupAddressKeepsTheDeviceQuery)
{
    // Asks for the makeup device's address, which must lie under the cloud's base URL.
    auto makeup = cloud.post("/redirect", {{"CS_ID", kVenueId}, {"SPD_ID", "MRXY"}});
    EXPECT_EQ(text(makeup.json, "err"), "0");
    const std::string url = text(makeup.json, "Url");
    const std::string base = cloud.baseUrl();
    ASSERT_EQ(url.rfind(base, 0), 0u) << url;
    const std::string query = "?Mac=02:4B:54:56:00:09&IP=127.0.0.9";

    // A plain client on the cloud's port requests the URL's path with the device query appended.
    httplib::Client client("127.0.0.1", cloud.port());
    auto first = client.Get((url.substr(base.size()) + query).c_str());
    ASSERT_TRUE(first);
    // Without following redirects, the first answer is a 3xx. Its Location still carries type=MRXY
    // and the unescaped Mac and IP.
    ASSERT_EQ(first->status / 100, 3) << first->body;
    const std::string page = first->get_header_value("Location");
    EXPECT_NE(page.find("type=MRXY"), std::string::npos) << page;
    EXPECT_NE(page.find("Mac=02:4B:54:56:00:09&IP=127.0.0.9"), std::string::npos) << page;

    // Following the redirect lands on a page that loads /app.js.
    client.set_follow_location(true);
    auto landed = client.Get((url.substr(base.size()) + query).c_str());
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->status, 200);
    EXPECT_NE(landed->body.find("/app.js"), std::string::npos) << "the device page";
}

TEST_F(CloudTest, PingKeepsOnlyIssuedTokensAlive)
{
    auto login = cloud.post("/oauth/device", {{"Mac", kCashierMac}});
    const std::string token = text(login.json, "Token");
    httplib::Client client("127.0.0.1", cloud.port());
    // Sends a ping with the given Authorization header. The header is omitted when the argument is
    // empty, so "" tests a request with no header at all.
    auto ping = [&](const std::string &auth) {
        httplib::Headers h;
        if (!auth.empty())
            h.emplace("Authorization", auth);
        return client.Post("/PROD/ping", h, R"({"Mac":"02:4B:54:56:00:01"})", "application/json");
    };
    auto ok = ping("Bearer " + token);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // Acceptance is judged by the body not containing "401 Unauthorized".
    EXPECT_EQ(ok->body.find("401 Unauthorized"), std::string::npos);
    // No header, an unknown bearer token, and the real token under the Basic scheme are all
    // refused.
    for (const std::string &auth : {std::string(), std::string("Bearer 0123"), std::string("Basic " + token)}) {
        auto refused = ping(auth);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->body.find("401 Unauthorized"), std::string::npos) << auth;
    }
    // After every token is revoked, the token that was accepted above is refused as well.
    ASSERT_EQ(text(cloud.admin("/tokens/revoke", Json::object()).json, "err"), "0");
    EXPECT_NE(ping("Bearer " + token)->body.find("401 Unauthorized"), std::string::npos);
}

// Every bill type of the table: the order can be fetched on each of its
// fetch paths, stays on its unprinted list until confirmed, and is answered
// as already printed ("Flag" "1") afterwards.
TEST_F(CloudTest, EveryBillTypeFetchesListsAndConfirms)
{
    // Each row gives a bill type, the jobId member that must be non-empty, its fetch paths, and
    // its confirm and list paths (nullptr when the type has none). detailKey is a member every
    // fetched bill must contain.
    struct Row {
        const char *type, *key;
        std::vector<const char *> fetch;
        const char *confirm, *list, *detailKey;
    };
    // Ten rows have confirm paths (01, 02, 03, 04, 11, 12, 13, 14, 18 and 19), which gives the
    // count of confirmations checked at the end.
    const std::vector<Row> rows = {
        {"01", "GroupID", {"/print/item"}, "/print/confirm", "/print/need/list", "RoomName"},
        {"02", "GroupID", {"/print/summary/item"}, "/print/summary/confirm", "/print/summary/need", "child"},
        {"03", "TRL_ID", {"/front/transfer/bill"}, "/front/transfer/print/confirm", "/front/transfer/print/list", "NewRoomName"},
        {"04", "YGJC_ID", {"/ticket/meal/print/item"}, "/ticket/meal/print/confirm", "/ticket/meal/print/need", "TypeName"},
        {"11", "MT_ID", {"/front/summary/bill", "/front/summary/bill2"}, "/front/settle/print/confirm", "/front/settle/print/list", "In"},
        {"12", "VCM_ID", {"/front/vip/recharge/print"}, "/front/vip/print/confirm", "/front/vip/print/list", "VCM_CardNo"},
        {"13", "M_ID", {"/ticket/print/item"}, "/ticket/print/confirm", "/ticket/print/need", "TPD_BillOrderNo"},
        {"14", "MRXY_ID", {"/ticket/makeup/print/item"}, "/ticket/makeup/print/confirm", "/ticket/makeup/print/need", "MRXY_BillOrderNo"},
        {"15", "MT_ID", {"/front/credit/print"}, nullptr, nullptr, "master"},
        {"16", "MT_ID", {"/front/bill"}, nullptr, nullptr, "child"},
        {"17", "MT_ID", {"/front/transfer/timeBill"}, nullptr, nullptr, "TransferRule"},
        {"18", "No", {"/wine/query/store/info"}, "/wine/take/confirmPrint", "/wine/take/needPrint", "data"},
        {"19", "GSDG_ID", {"/management/song/print/item"}, "/management/song/print/confirm", "/management/song/print/list", "GSGQ_GeQuMing"},
        {"20", "MT_ID", {"/front/room/changeTimeBill"}, nullptr, nullptr, "GengGaiRen"},
        {"21", "DSD_ID", {"/reward/amount/print"}, nullptr, nullptr, "DSD_YiMing"},
        {"22", "MT_ID", {"/front/summary/bill", "/front/summary/bill2"}, nullptr, nullptr, "In"},
        {"23", "MT_ID", {"/front/bill"}, nullptr, nullptr, "child"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        // "push" false places the bill without publishing, so no broker is needed.
        Json created = order({{"billType", row.type}, {"PFS_ID", "PFS002"}, {"push", false}});
        const Json jobId = created["jobId"];
        ASSERT_FALSE(text(jobId, row.key).empty()) << jobId.dump();
        for (const char *path : row.fetch) {
            // The jobId object itself is the fetch body, and every fetch path must answer it as
            // not yet printed (Flag "0").
            auto bill = cloud.post(path, jobId);
            EXPECT_EQ(text(bill.json, "err"), "0") << path << bill.body;
            EXPECT_EQ(text(bill.json, "msg"), "") << path;
            EXPECT_EQ(text(bill.json, "Flag"), "0") << path;
            EXPECT_TRUE(bill.json.contains(row.detailKey)) << path << bill.body;
        }
        // Types without a confirm path are only fetched.
        if (!row.confirm)
            continue;
        // Each list path belongs to a single row, and earlier rows were confirmed, so the list
        // holds exactly this job.
        auto listed = unprinted(row.list);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0], jobId);
        auto confirmed = cloud.post(row.confirm, jobId);
        // The number, written with no space: the very text the terminal
        // looks for.
        EXPECT_NE(confirmed.body.find(R"("err":0)"), std::string::npos) << confirmed.body;
        EXPECT_TRUE(confirmed.json["err"].is_number_integer()) << confirmed.body;
        EXPECT_TRUE(unprinted(row.list).empty());
        // After confirmation the first fetch path reports Flag "1".
        EXPECT_EQ(text(cloud.post(row.fetch[0], jobId).json, "Flag"), "1");
    }
    // A bill the cloud does not know is refused with a message.
    auto unknown = cloud.post("/print/item", {{"GroupID", "NOPE"}});
    EXPECT_EQ(text(unknown.json, "err"), "1");
    EXPECT_FALSE(text(unknown.json, "msg").empty());
    auto confirmations = cloud.adminGet("/received?kind=confirm");
    // One confirmation per row with a confirm path makes ten; the fetch of the unknown bill adds
    // none.
    EXPECT_EQ(confirmations.json["data"].size(), 10u);
}

// The demo venue's custom bill format, as every registered device gets it at
// login, may only name keys its settlement details really hold: a layout
// reading a missing key prints an empty value, which no receipt would show
// as a fault. The details are the ones a custom-format terminal fetches.
TEST_F(CloudTest, CustomBillFormatNamesOnlyKeysOfTheSettlementDetails)
{
    // The eleven sections the custom format must contain, each as an object.
    const std::vector<std::string> sections = {"topTitleInfo",      "roomSumInfo",   "timeDetail",
                                               "cuXiaoDetail",      "billDetail",    "billSumInfo",
                                               "settleBillSumInfo", "paymentBillSumInfo", "vipPayDetail",
                                               "vipCiKaDetail",     "bottomSumInfo"};
    Json format;
    // All eight MACs must get custom format "1" and the identical format text. The first parsed
    // format becomes the reference the others are compared with.
    for (const char *mac : {"02:4B:54:56:00:01", "02:4B:54:56:00:02", "02:4B:54:56:00:03", "02:4B:54:56:00:09",
                            "02:4B:54:56:00:21", "02:4B:54:56:00:12", "02:4B:54:56:00:FF", "02:4B:54:56:00:77"}) {
        SCOPED_TRACE(mac);
        auto login = cloud.post("/oauth/device", {{"Mac", mac}, {"IP", "127.0.0.1"}});
        ASSERT_EQ(text(login.json, "err"), "0") << login.body;
        EXPECT_EQ(text(login.json, "GDL_ZhangDanZiDingYi"), "1");
        ASSERT_TRUE(login.json.contains("GDL_ZhangDanGeShi") && login.json["GDL_ZhangDanGeShi"].is_string());
        Json parsed = Json::parse(login.json["GDL_ZhangDanGeShi"].get<std::string>(), nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << login.json["GDL_ZhangDanGeShi"];
        for (const auto &s : sections)
            EXPECT_TRUE(parsed.contains(s) && parsed[s].is_object()) << s;
        if (format.is_null())
            format = parsed;
        EXPECT_EQ(parsed, format);
    }
    ASSERT_TRUE(format.is_object());

    struct Fetched {
        std::string bill;
        Json detail;
    };
    std::vector<Fetched> details;
    // Three settlement details are fetched through /front/summary/bill2: type 11 with its default
    // bill, type 11 with "11-timed", and type 22.
    for (const auto &[type, bill] : std::vector<std::pair<std::string, std::string>>{
             {"11", "11"}, {"11", "11-timed"}, {"22", "22"}}) {
        Json jobId = order({{"billType", type}, {"bill", bill}, {"push", false}})["jobId"];
        auto fetched = cloud.post("/front/summary/bill2", jobId);
        ASSERT_EQ(text(fetched.json, "err"), "0") << bill << fetched.body;
        details.push_back({bill, fetched.json});
    }

    // Keys an option reads: its id and its visibility links, each with the
    // three part suffixes when the option is "suffix" "1".
    auto keysOf = [](const Json &option) {
        std::vector<std::string> bare = {text(option, "id")};
        for (const char *list : {"hiddenLinkEmpty", "hiddenLinkEqual"}) {
            if (option.contains(list))
                for (const auto &k : option[list])
                    bare.push_back(k.get<std::string>());
        }
        if (text(option, "suffix") != "1")
            return bare;
        std::vector<std::string> out;
        for (const auto &k : bare)
            for (const char *suffix : {"_消费和花单", "_消费", "_花单"})
                out.push_back(k + suffix);
        return out;
    };
    // Requires a non-empty id, then checks that every key of the option is present in the holder.
    // The ASSERT returns only from this lambda, so checking goes on with the next option.
    auto expectKeys = [&](const Json &holder, const Json &option, const std::string &where) {
        ASSERT_FALSE(text(option, "id").empty()) << where << ": " << option.dump();
        for (const auto &key : keysOf(option))
            EXPECT_TRUE(holder.contains(key)) << where << " lacks \"" << key << "\"";
    };
    // Returns a section's options. When "options" is not an array, it records a failure and hands
    // back an empty array so the loops simply skip that section.
    auto optionsOf = [&](const std::string &section) {
        const Json &options = format[section]["options"];
        EXPECT_TRUE(options.is_array() && !options.empty()) << section;
        return options.is_array() ? options : Json::array();
    };

    // Title options name the bill titles (and the venue name), not keys.
    const std::set<std::string> titles = {"场所名称", "消费账单", "收款账单", "取消开台单", "员工内结单B", "花单账单"};
    // Title option ids must come from this set of titles.
    for (const auto &o : optionsOf("topTitleInfo"))
        EXPECT_TRUE(titles.count(text(o, "id"))) << o.dump();

    for (const auto &[bill, detail] : details) {
        SCOPED_TRACE(bill);
        // The flower part's total line reads this key whatever the format says.
        EXPECT_TRUE(detail.contains("花单合计额"));
        // The summary sections read their keys from the top level of each detail.
        for (const char *s : {"roomSumInfo", "billSumInfo", "settleBillSumInfo", "paymentBillSumInfo", "bottomSumInfo"})
            for (const auto &o : optionsOf(s))
                expectKeys(detail, o, s);
    }

    // Detail groups and member rows read their columns from the rows of an
    // array; each array must have rows somewhere, or its columns go unchecked.
    for (const char *s : {"timeDetail", "billDetail", "cuXiaoDetail"}) {
        SCOPED_TRACE(s);
        const Json columns = optionsOf(s);
        const Json &groups = format[s]["groups"];
        ASSERT_TRUE(groups.is_array() && !groups.empty());
        // Each group's id must name an array in all three details. Every row of it must hold each
        // column's keys, and the footer options (none when "footer" is absent) read the detail's
        // top level.
        for (const auto &g : groups) {
            const std::string id = text(g, "id");
            std::size_t rows = 0;
            for (const auto &[bill, detail] : details) {
                ASSERT_TRUE(detail.contains(id) && detail[id].is_array()) << bill << " lacks the array \"" << id << "\"";
                for (const auto &row : detail[id]) {
                    ++rows;
                    for (const auto &c : columns)
                        expectKeys(row, c, bill + " " + id + " row");
                }
                for (const auto &f : g.value("footer", Json::array()))
                    expectKeys(detail, f, bill + " " + id + " footer");
            }
            // Rows are counted across all three details. Zero would leave the columns unchecked,
            // so it fails.
            EXPECT_GT(rows, 0u) << id;
        }
    }
    for (const char *s : {"vipPayDetail", "vipCiKaDetail"}) {
        SCOPED_TRACE(s);
        // The member sections name their array with a single "id" on the section itself, and its
        // options are the columns.
        const std::string id = text(format[s], "id");
        std::size_t rows = 0;
        for (const auto &[bill, detail] : details) {
            ASSERT_TRUE(detail.contains(id) && detail[id].is_array()) << bill << " lacks the array \"" << id << "\"";
            for (const auto &row : detail[id]) {
                ++rows;
                for (const auto &o : optionsOf(s))
                    expectKeys(row, o, bill + " " + id + " row");
            }
        }
        EXPECT_GT(rows, 0u) << id;
    }
}

TEST_F(CloudTest, UnprintedListHonoursTheTimeWindow)
{
    // A new unprinted bill of type 01.
    Json jobId = order({{"billType", "01"}, {"PFS_ID", "PFS002"}, {"push", false}})["jobId"];
    EXPECT_EQ(unprinted("/print/need/list").size(), 1u);
    // A "Diff" of 40 still includes a bill placed a moment ago.
    EXPECT_EQ(unprinted("/print/need/list", {{"Diff", "40"}}).size(), 1u);
    EXPECT_EQ(unprinted("/print/need/list", {{"Diff", "40"}})[0], jobId);
    // Other lists stay empty.
    EXPECT_TRUE(unprinted("/print/summary/need").empty());
}

// Nothing confirms a reprint, so a listed reprint would be printed again on
// every poll: the lists name only the bills still to be printed.
TEST_F(CloudTest, UnprintedListsLeaveOutReprints)
{
    struct Row {
        const char *type, *list;
    };
    const std::vector<Row> rows = {{"01", "/print/need/list"},
                                   {"02", "/print/summary/need"},
                                   {"11", "/front/settle/print/list"},
                                   {"18", "/wine/take/needPrint"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        // The reprint is placed first and must carry "Reprint" "1" in its jobId.
        const Json reprint =
            order({{"billType", row.type}, {"PFS_ID", "PFS002"}, {"Reprint", "1"}, {"push", false}})["jobId"];
        ASSERT_EQ(text(reprint, "Reprint"), "1");
        const Json fresh = order({{"billType", row.type}, {"PFS_ID", "PFS002"}, {"push", false}})["jobId"];
        // Both without and with a window, the list holds only the fresh bill.
        for (const Json &body : {Json::object(), Json{{"Diff", "40"}}}) {
            auto listed = unprinted(row.list, body);
            ASSERT_EQ(listed.size(), 1u) << body.dump();
            EXPECT_EQ(listed[0], fresh);
        }
    }
}

TEST_F(CloudTest, MealTicketIsRedeemedOnce)
{
    // The QR's code MC1001 decodes to M_ID M1001 with an empty "msg".
    auto decoded = cloud.post("/reward/qr/decode", {{"QR", "http://127.0.0.1/meal?code=MC1001"}});
    EXPECT_EQ(text(decoded.json, "msg"), "");
    ASSERT_EQ(text(decoded.json, "M_ID"), "M1001");
    Json confirm = {{"M_ID", text(decoded.json, "M_ID")}, {"Code", text(decoded.json, "Code")}};
    // The first redemption returns a YGJC_ID along with a non-empty message.
    auto first = cloud.post("/ticket/meal/confirm", confirm);
    const std::string ygjc = text(first.json, "YGJC_ID");
    ASSERT_FALSE(ygjc.empty()) << first.body;
    EXPECT_FALSE(text(first.json, "msg").empty());
    // The ticket can be fetched by its YGJC_ID and M_ID.
    auto ticket = cloud.post("/ticket/meal/print/item", {{"YGJC_ID", ygjc}, {"M_ID", "M1001"}});
    EXPECT_EQ(text(ticket.json, "err"), "0");
    EXPECT_EQ(text(ticket.json, "TypeName"), "员工晚餐");
    // A second redemption returns no YGJC_ID, only a message.
    auto second = cloud.post("/ticket/meal/confirm", confirm);
    EXPECT_EQ(text(second.json, "YGJC_ID"), "");
    EXPECT_FALSE(text(second.json, "msg").empty());

    // A URL without a code yields a message and no M_ID.
    auto invalid = cloud.post("/reward/qr/decode", {{"QR", "http://127.0.0.1/other"}});
    EXPECT_FALSE(text(invalid.json, "msg").empty());
    EXPECT_EQ(text(invalid.json, "M_ID"), "");
}

TEST_F(CloudTest, DebugUploadsAndOpenLogsAreRecorded)
{
    Json upload = {{"csid", kVenueId}, {"Mac", kCashierMac}, {"Flag", "2"},
                   {"Content", {{"ThreadId", "42"}, {"Exception", "网络打印异常(重试1次)"}}}, {"Time", 1714557600}};
    auto r = cloud.post("/comm/log", upload);
    // This reply's "err" is the string "0", so the raw text is searched with quotes.
    EXPECT_EQ(r.body.find(R"("err":"0")") != std::string::npos, true) << r.body;
    cloud.post("/front/openLog/write", {{"R_ID", "R08"}, {"Flag", "1"}});
    // Each kind keeps its own record: one upload with its exact body, and one open log for R08.
    auto logs = cloud.adminGet("/received?kind=log");
    ASSERT_EQ(logs.json["data"].size(), 1u);
    EXPECT_EQ(logs.json["data"][0]["body"], upload);
    auto openLogs = cloud.adminGet("/received?kind=openLog");
    ASSERT_EQ(openLogs.json["data"].size(), 1u);
    EXPECT_EQ(text(openLogs.json["data"][0]["body"], "R_ID"), "R08");
}

// Each scripted reply replaces exactly one answer; the next request of the
// path gets the cloud's normal answer again.
TEST_F(CloudTest, ScriptedFailuresHappenExactlyOnce)
{
    Json jobId = order({{"billType", "01"}, {"PFS_ID", "PFS002"}, {"push", false}})["jobId"];
    // Each row holds a script for "/print/item" and a check of the one reply it replaces; the path
    // is added to each script in the loop.
    struct Row {
        const char *name;
        Json script;
        std::function<void(const CloudProcess::Reply &)> check;
    };
    // error gives err "1" with the scripted msg; msg keeps the normal bill and adds the message;
    // raw sets status and body, which do not parse; http401 answers 401; drop leaves no reply, so
    // the status is 0.
    const std::vector<Row> rows = {
        {"error", {{"kind", "error"}, {"msg", "系统维护中"}},
         [](const auto &r) { EXPECT_EQ(text(r.json, "err"), "1"); EXPECT_EQ(text(r.json, "msg"), "系统维护中"); }},
        {"msg", {{"kind", "msg"}, {"msg", "单据正在处理"}},
         [](const auto &r) { EXPECT_EQ(text(r.json, "msg"), "单据正在处理"); EXPECT_EQ(text(r.json, "RoomName"), "V08豪华包"); }},
        {"raw", {{"kind", "raw"}, {"body", "<html>502 Bad Gateway</html>"}, {"status", 502}},
         [](const auto &r) { EXPECT_EQ(r.status, 502); EXPECT_TRUE(r.json.is_discarded()); }},
        {"http401", {{"kind", "http401"}},
         [](const auto &r) { EXPECT_EQ(r.status, 401); EXPECT_NE(r.body.find("401 Unauthorized"), std::string::npos); }},
        {"drop", {{"kind", "drop"}},
         [](const auto &r) { EXPECT_EQ(r.status, 0) << "a dropped connection gives no reply"; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Json script = row.script;
        script["path"] = "/print/item";
        ASSERT_EQ(text(cloud.admin("/script", script).json, "err"), "0");
        row.check(cloud.post("/print/item", jobId));
        // The very next request is answered normally, so each script replaced exactly one reply.
        auto normal = cloud.post("/print/item", jobId);
        EXPECT_EQ(normal.status, 200);
        EXPECT_EQ(text(normal.json, "msg"), "");
        EXPECT_EQ(text(normal.json, "RoomName"), "V08豪华包");
    }

    // A queue of replies is used in order, one per request, on its own path
    // only; the full API path is accepted too.
    ASSERT_EQ(text(cloud.admin("/script", {{"path", "/PROD/print/confirm"},
                                            {"replies", {{{"kind", "error"}}, {{"kind", "delay"}, {"delayMs", 300}}}}})
                       .json, "err"), "0");
    // The queue is on the confirm path, so a list call is untouched and does not use up a reply.
    EXPECT_EQ(text(cloud.post("/print/need/list", Json::object()).json, "err"), "0");
    // The first queued reply is an error, and the job stays unprinted.
    EXPECT_EQ(text(cloud.post("/print/confirm", jobId).json, "err"), "1");
    EXPECT_EQ(unprinted("/print/need/list").size(), 1u) << "a failed confirmation confirms nothing";
    // The second queued reply delays the normal answer by at least 300 ms, and that answer
    // confirms the job.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text(cloud.post("/print/confirm", jobId).json, "err"), "0");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    // Both replies are used up, so no scripts remain.
    EXPECT_TRUE(cloud.adminGet("/script").json["data"].empty());
    EXPECT_TRUE(unprinted("/print/need/list").empty());

    // An unknown kind is refused.
    EXPECT_EQ(text(cloud.admin("/script", {{"path", "/print/item"}, {"kind", "explode"}}).json, "err"), "1");
}

TEST_F(CloudTest, ServesTheDevicePagesAndTheUpdaterArchive)
{
    // Device pages, the scan-registration page, the script and a static file must all answer 200
    // with a body.
    for (const char *path : {"/?type=ZKSY", "/?type=CPGL", "/?type=DTDD", "/?type=HTGL", "/?type=MRXY",
                             "/scanregdevice.html?Topic=%2Fdevice%2FX", "/app.js", "/static/logo.svg"}) {
        auto page = cloud.get(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_FALSE(page.body.empty()) << path;
    }
    // Page and file requests are recorded with their query; cloud calls keep
    // their own records.
    auto pages = cloud.adminGet("/received?kind=page");
    std::vector<std::string> paths;
    for (const auto &r : pages.json["data"])
        paths.push_back(r["path"].get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"/?type=ZKSY", "/?type=CPGL", "/?type=DTDD", "/?type=HTGL",
                                               "/?type=MRXY", "/scanregdevice.html?Topic=%2Fdevice%2FX", "/app.js",
                                               "/static/logo.svg"}));
    // The application script talks to window.android and shows callbacks.
    auto script = cloud.get("/app.js");
    EXPECT_NE(script.body.find("window.androidCallJs"), std::string::npos);
    EXPECT_NE(script.body.find("getPrintSet"), std::string::npos);
#ifdef KTV_HAVE_UPDATER_ARCHIVE
    // Built only when the archive is present; the first six bytes must be the 7z signature.
    auto archive = cloud.get("/static/autoupdate.7z");
    ASSERT_EQ(archive.status, 200);
    EXPECT_EQ(archive.body.substr(0, 6), std::string("7z\xBC\xAF\x27\x1C", 6));
#endif
}

// Pushes go through a real mosquitto broker and reach an independent
// subscriber (mosquitto_sub) on the topic each bill type uses.
class CloudPushTest : public ktv::test::CloudPushFixture {};

TEST_F(CloudPushTest, OrderIsPushedFetchedAndLeavesTheListWhenConfirmed)
{
    // Waits for one message on the venue's print topic.
    subscribe("/print/CS0001", 1);
    auto placed = cloud->admin("/order", {{"billType", "01"}, {"PFS_ID", "PFS002"}});
    ASSERT_EQ(text(placed.json, "err"), "0") << placed.body;
    EXPECT_EQ(placed.json["data"]["published"], true) << placed.body;
    const Json jobId = placed.json["data"]["jobId"];

    // The pushed payload is the jobId itself.
    auto [topic, payload] = nextMessage();
    EXPECT_EQ(topic, "/print/CS0001");
    ASSERT_EQ(payload, jobId);
    EXPECT_EQ(text(payload, "PFS_ID"), "PFS002");

    // The terminal's receipt of the push, then its fetch with the payload.
    cloud->post("/print/mqtt/confirm", payload);
    auto bill = cloud->post("/print/item", payload);
    EXPECT_EQ(text(bill.json, "RoomName"), "V08豪华包");
    EXPECT_EQ(text(bill.json, "Flag"), "0");
    // Before confirmation the bill is listed within a 40 window.
    ASSERT_EQ(cloud->post("/print/need/list", {{"Diff", "40"}}).json["data"].size(), 1u);

    // The confirmation is the numeric "err":0 form; afterwards the list is empty and the bill
    // reads as printed.
    auto confirmed = cloud->post("/print/confirm", payload);
    EXPECT_NE(confirmed.body.find(R"("err":0)"), std::string::npos) << confirmed.body;
    EXPECT_TRUE(cloud->post("/print/need/list", {{"Diff", "40"}}).json["data"].empty());
    EXPECT_EQ(text(cloud->post("/print/item", payload).json, "Flag"), "1");

    // There is one job, confirmed, with one receipt, and the recorded confirmation body equals the
    // payload.
    auto jobs = cloud->adminGet("/jobs");
    ASSERT_EQ(jobs.json["data"].size(), 1u);
    EXPECT_EQ(jobs.json["data"][0]["confirmed"], true);
    EXPECT_EQ(jobs.json["data"][0]["pushReceipts"], 1);
    auto confirmations = cloud->adminGet("/received?kind=confirm");
    ASSERT_EQ(confirmations.json["data"].size(), 1u);
    EXPECT_EQ(confirmations.json["data"][0]["body"], payload);
}

TEST_F(CloudPushTest, EachBillTypeUsesItsTopicAndPayload)
{
    struct Row {
        Json order;
        const char *topic, *member, *value;
    };
    // Settlement-like types share /settle with a distinct "Bill" value; message types share /msg
    // with a distinct "Flag".
    const std::vector<Row> rows = {
        {{{"billType", "02"}, {"PFS_ID", "PFS002"}}, "/print/summary/CS0001", "PFS_ID", "PFS002"},
        {{{"billType", "03"}, {"PFS_ID", "PFS001"}}, "/transfer/CS0001", "PFS_ID", "PFS001"},
        {{{"billType", "11"}}, "/settle/CS0001", "Bill", "0"},
        {{{"billType", "12"}}, "/settle/CS0001", "Bill", "2"},
        {{{"billType", "13"}}, "/settle/CS0001", "Bill", "3"},
        {{{"billType", "19"}}, "/settle/CS0001", "Bill", "4"},
        {{{"billType", "21"}}, "/settle/CS0001", "Bill", "5"},
        {{{"billType", "04"}, {"Mac", "02:4B:54:56:00:02"}}, "/msg/CS0001", "Flag", "6"},
        {{{"billType", "14"}, {"Mac", "02:4B:54:56:00:09"}}, "/msg/CS0001", "Flag", "7"},
        {{{"billType", "16"}}, "/msg/CS0001", "Flag", "14"},
        {{{"billType", "23"}}, "/msg/CS0001", "Flag", "22"},
        {{{"billType", "18"}, {"PFS_ID", "PFS003"}}, "/msg/CS0001", "Flag", "19"},
    };
    // One message per row plus one for the hand-published push at the end.
    subscribe("#", int(rows.size()) + 1);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.order.dump());
        auto placed = cloud->admin("/order", row.order);
        ASSERT_EQ(placed.json["data"]["published"], true) << placed.body;
        auto [topic, payload] = nextMessage();
        EXPECT_EQ(topic, row.topic);
        EXPECT_EQ(text(payload, row.member), row.value) << payload.dump();
        // What the push names can be fetched: the terminal queues it as is.
        const Json jobId = placed.json["data"]["jobId"];
        // Type 04 names its YGJC_ID directly, type 18 carries the jobId as data[0], and type 16
        // sends GroupID as an array.
        if (text(payload, "Flag") == "6") {
            EXPECT_EQ(text(payload, "YGJC_ID"), text(jobId, "YGJC_ID"));
        } else if (text(payload, "Flag") == "19") {
            EXPECT_EQ(payload["data"][0], jobId);
        } else if (text(payload, "Flag") == "14") {
            EXPECT_TRUE(payload["GroupID"].is_array());
        }
    }
    // Any push can be published by hand, for example a registration notice.
    ASSERT_EQ(text(cloud->admin("/publish", {{"topic", "/device/ABC"}, {"payload", {{"x", "1"}}}}).json, "err"), "0");
    auto [topic, payload] = nextMessage();
    EXPECT_EQ(topic, "/device/ABC");
    EXPECT_EQ(text(payload, "x"), "1");
}

TEST_F(CloudPushTest, ScanRegistrationCreatesTheDeviceAndNotifiesItsTopic)
{
    // Waits for one message under /device/.
    subscribe("/device/#", 1);
    // The scan registration creates the device and notifies the topic it names.
    auto r = cloud->admin("/register", {{"Topic", "/device/0123456789ABCDEF0123456789ABCDEF"},
                                        {"Mac", "02:00:5E:00:00:44"}, {"IP", "127.0.0.44"}, {"Flag", "0"}});
    ASSERT_EQ(text(r.json, "err"), "0") << r.body;
    auto [topic, payload] = nextMessage();
    EXPECT_EQ(topic, "/device/0123456789ABCDEF0123456789ABCDEF");
    // The registered MAC can now log in.
    EXPECT_EQ(text(cloud->post("/oauth/device", {{"Mac", "02:00:5E:00:00:44"}}).json, "err"), "0");
}

} // namespace
