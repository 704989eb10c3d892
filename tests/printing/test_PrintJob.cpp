/*
 * Checks how a bill type and the cloud's id text become the id a job is queued under, and how that
 * id is read back. For bill types with a key table, normalizePrintId builds a new JSON object in
 * that type's key order: every value becomes a string, missing keys become empty, unknown keys are
 * dropped, and some values are fixed. Other types keep the source text as long as it parses as
 * JSON. normalizePrintJobId carries the same text together with its parsed value, members and
 * flags, and these must agree with parseJson, GetJsonValue and readJobFlags. parseJobLine splits a
 * queue line into its bill type, id and trailing state.
 */
#include "printing/PrintJob.h"
#include "printing/PrintJobId.h"

#include "foundation/JsonValue.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace ktv;

namespace {

// An empty expected means normalizePrintId must fail for this row. yiShuaKa is passed as the third
// argument and, for type 01, lands in the YiShuaKa member.
struct IdRow {
    const char *label;
    std::string billType;
    std::string source;
    std::string yiShuaKa;
    std::string expected; // empty: nothing is queued
};

TEST(NormalizePrintId, BuildsEachBillTypesIdInItsKeyOrder)
{
    // In the first row, the number 12 becomes "12", Other is dropped, F_ID moves after MT_ID, and
    // the absent Reprint and YiShuaKa come out as "". For settlement, IsPrint "0" comes out "1",
    // and BillName is JiFuKuanDan with a SettleID but JieZhangDan with an empty one. Type 01 needs
    // a non-empty GroupID. Text that is not JSON fails whether or not the type has a table.
    const std::vector<IdRow> rows{
        {"production ticket from a push", "01",
         R"({"F_ID":"F9","MT_ID":"M1","GroupID":"G1","PFS_ID":12,"Other":"x","Hand":"1"})", "",
         R"({"GroupID":"G1","PFS_ID":"12","MT_ID":"M1","F_ID":"F9","Hand":"1","Reprint":"","YiShuaKa":""})"},
        {"production ticket after a card swipe", "01", R"({"GroupID":"G1"})", "1",
         R"({"GroupID":"G1","PFS_ID":"","MT_ID":"","F_ID":"","Hand":"","Reprint":"","YiShuaKa":"1"})"},
        {"production ticket without GroupID", "01", R"({"PFS_ID":"1"})", "", ""},
        {"production ticket with an empty GroupID", "01", R"({"GroupID":""})", "", ""},
        {"summary ticket", "02", R"({"GroupID":"G","MT_ID":"M","Reprint":"1"})", "",
         R"({"GroupID":"G","PFS_ID":"","MT_ID":"M","Hand":"","Reprint":"1"})"},
        {"room transfer", "03", R"({"TRL_ID":"T"})", "", R"({"TRL_ID":"T","PFS_ID":"","Hand":"","Reprint":""})"},
        {"staff meal", "04", R"({"YGJC_ID":5,"M_ID":"m"})", "", R"({"YGJC_ID":"5","M_ID":"m","Hand":"","Reprint":""})"},
        {"settlement with SettleID", "11", R"({"MT_ID":"M","SettleID":"S1","IsPrint":"0","PriceMode":"2"})", "",
         R"({"MT_ID":"M","SettleID":"S1","BillName":"JiFuKuanDan","Hand":"","Reprint":"","YuJieDanPrintMode":"","PriceMode":"2","NeiJie":"","IsPrint":"1"})"},
        {"settlement without SettleID", "11", R"({"MT_ID":"M","SettleID":""})", "",
         R"({"MT_ID":"M","SettleID":"","BillName":"JieZhangDan","Hand":"","Reprint":"","YuJieDanPrintMode":"","PriceMode":"","NeiJie":"","IsPrint":"1"})"},
        {"pre-settlement", "22", R"({"MT_ID":"M","NeiJie":"1"})", "",
         R"({"MT_ID":"M","Hand":"","Reprint":"","PriceMode":"","NeiJie":"1","IsPrint":"1"})"},
        {"member slip", "12", R"({"VCM_ID":"V"})", "", R"({"VCM_ID":"V","VCD_ID":"","VCKD_ID":"","Hand":"","Reprint":""})"},
        {"ticket", "13", R"({"M_ID":"M","OrderNo":"N"})", "", R"({"M_ID":"M","OrderNo":"N","Hand":"","Reprint":""})"},
        {"makeup", "14", R"({"MRXY_ID":"R"})", "", R"({"MRXY_ID":"R","M_ID":"","Hand":"","Reprint":""})"},
        {"song order", "19", R"({"GSDG_ID":"S"})", "", R"({"GSDG_ID":"S","Hand":"","Reprint":""})"},
        {"deposit slip", "21", R"({"DSD_ID":"D"})", "", R"({"DSD_ID":"D","Hand":"","Reprint":""})"},
        {"other types keep the text as it came", "18", "{ \"QJ_ID\" : \"q\" }", "", "{ \"QJ_ID\" : \"q\" }"},
        {"a content array", "00", R"([{"flag":"cut","value":""}])", "", R"([{"flag":"cut","value":""}])"},
        {"text that is not JSON", "15", "QJ_ID=5", "", ""},
        {"not JSON for a type with a table", "01", "{GroupID:1}", "", ""},
        {"empty text", "00", "", "", ""},
    };
    // Rows that must fail only check that the result is false. Rows that must pass ASSERT first,
    // so error() is printed and the result is never dereferenced after a failure.
    for (const IdRow &r : rows) {
        auto id = normalizePrintId(r.billType, r.source, r.yiShuaKa);
        if (r.expected.empty()) {
            EXPECT_FALSE(id) << r.label;
            continue;
        }
        ASSERT_TRUE(id) << r.label << ": " << id.error();
        EXPECT_EQ(*id, r.expected) << r.label;
    }
}

TEST(NormalizePrintId, AValueCannotChangeTheIdsShape)
{
    // A group id holding a quote would otherwise close the string and add a
    // member of its own, turning the bill into a reprint nobody confirms.
    auto id = normalizePrintId("01", R"({"GroupID":"G\",\"Reprint\":\"1","Hand":"a\\b"})");
    ASSERT_TRUE(id);
    // The output is parsed back so each member can be read as a value rather than compared as raw
    // text.
    const auto doc = nlohmann::ordered_json::parse(*id);
    EXPECT_EQ(doc["GroupID"], "G\",\"Reprint\":\"1");
    // Reprint was absent from the source, so it is empty; the injected text stays inside GroupID.
    EXPECT_EQ(doc["Reprint"], "");
    EXPECT_EQ(doc["Hand"], "a\\b");
    EXPECT_FALSE(readJobFlags(*id).Reprint);
}

// The value that travels with a queued id is what its text reads as: the
// worker goes by the value, the cloud gets the text, and they must agree.
TEST(PrintJobId, TheValueIsWhatTheQueuedTextReads)
{
    // Each row's inputs also go through normalizePrintId, and the two results are compared.
    const struct {
        const char *label;
        std::string billType, source, yiShuaKa;
    } rows[] = {
        {"production ticket", "01", R"({"GroupID":"G1","PFS_ID":7,"Reprint":1})", ""},
        {"a value holding quotes", "01", R"({"GroupID":"G\",\"Reprint\":\"1","Hand":"1"})", ""},
        {"bytes that are not UTF-8 are written as U+FFFD", "01", R"({"GroupID":"G"})", "\xFF"},
        {"settlement", "11", R"({"MT_ID":"M","SettleID":"S"})", ""},
        {"a type without an id table keeps its text", "18", "{ \"QJ_ID\" : \"q\", \"Hand\": \"1\" }", ""},
        {"a content array", "00", R"([{"flag":"cut","value":""}])", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        const auto id = normalizePrintJobId(r.billType, r.source, r.yiShuaKa);
        ASSERT_TRUE(id) << id.error();
        // The text must match normalizePrintId byte for byte, and value() must equal what parsing
        // that text gives.
        EXPECT_EQ(id->text(), *normalizePrintId(r.billType, r.source, r.yiShuaKa));
        EXPECT_EQ(id->value(), parseJson(id->text()));
        // Keys absent from a row's id, such as BillName on a production ticket, must also agree
        // (both empty).
        for (const char *key : {"GroupID", "PFS_ID", "Hand", "BillName", "YiShuaKa", "QJ_ID"})
            EXPECT_EQ(id->member(key), GetJsonValue(id->text(), key)) << key;
        const PrintJobFlags flags = readJobFlags(id->text());
        EXPECT_EQ(id->flags().Reprint, flags.Reprint);
        EXPECT_EQ(id->flags().Hand, flags.Hand);
        EXPECT_EQ(id->flags().YiShuaKa, flags.YiShuaKa);
    }
    // A PrintJobId built straight from text that is not JSON keeps the text, but it has no JSON
    // and no members.
    const PrintJobId notJson("QJ_ID=5");
    EXPECT_FALSE(notJson.isJson());
    EXPECT_EQ(notJson.text(), "QJ_ID=5");
    EXPECT_EQ(notJson.member("QJ_ID"), "");
}

TEST(PrintJob, LinesAndFlags)
{
    // The line is laid out as a two-character bill type, then the id, then one state character.
    const PrintJobLine taken = parseJobLine(R"(01{"GroupID":"G","Reprint":"1"}1)");
    EXPECT_EQ(taken.billType, "01");
    EXPECT_EQ(taken.id, R"({"GroupID":"G","Reprint":"1"})");
    EXPECT_EQ(taken.state, '1');
    // This line ends at the id's closing brace, so there is no state character and the state reads
    // as 0.
    EXPECT_EQ(parseJobLine(R"(03{"a":1})").state, 0);

    struct Row {
        std::string id;
        bool reprint, hand, swiped;
    };
    // Reprint counts for both the string "1" and the number 1, but not for "0". An array or text
    // that is not JSON gives no flags.
    const std::vector<Row> rows{
        {R"({"Reprint":"1","Hand":"","YiShuaKa":"1"})", true, false, true},
        {R"({"Hand":"1"})", false, true, false},
        {R"({"Reprint":1})", true, false, false},
        {R"({"Reprint":"0"})", false, false, false},
        {R"([{"flag":"cut"}])", false, false, false},
        {"not json", false, false, false},
    };
    for (const Row &r : rows) {
        const PrintJobFlags f = readJobFlags(r.id);
        EXPECT_EQ(f.Reprint, r.reprint) << r.id;
        EXPECT_EQ(f.Hand, r.hand) << r.id;
        EXPECT_EQ(f.YiShuaKa, r.swiped) << r.id;
    }
}

} // namespace
