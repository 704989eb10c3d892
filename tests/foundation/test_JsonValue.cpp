/*
 * Tests reading values out of a JSON reply by path through GetJsonValue and GetJsonObject, against
 * one shared login-style document. A path joins member names with dots and picks array elements
 * with [n]. A scalar comes back as its text form, and a null, object, array, missing or malformed
 * step reads as "". The same lookups run on the parsed document and on its dumped text, and
 * through TSysset's static members.
 */
#include "foundation/JsonValue.h"
#include "foundation/TSysset.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

using namespace ktv;
using json = nlohmann::ordered_json;

namespace {

const json &loginReply()
{
    // Parsed once as a function-local static and shared by every test. It holds one member of each
    // kind the rows probe: a null, plain and unix-time integers, a fraction, a float whose
    // fraction is zero, an unsigned value past the int64 range, a negative, a boolean, nested
    // objects with UTF-8 text, and an array of objects.
    static const json doc = json::parse(R"({
        "err": "0",
        "Token": null,
        "Type": 1,
        "ServerTime": 1714536000,
        "Rate": 0.1,
        "Whole": 2.0,
        "Big": 18446744073709551615,
        "Neg": -7,
        "IsDebug": false,
        "Current": {"ID": "CS001", "Name": "星光KTV", "UI": {"UIS_LogoURL": "http://x/logo.png"}, "Fun": {}},
        "PrintSet": [{"ID": "P1", "IP": "10.0.0.5"}, {"ID": "P2"}],
        "data": [{"SP_ID": "TaiPiaoDaYinCiShu", "SP_Value": "2"}]
    })");
    return doc;
}

struct Row {
    const char *label;
    const char *name;
    const char *expected;
};

// gtest finds this overload by argument-dependent lookup, so a failing row is printed by its label
// rather than as raw struct bytes.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.label;
}

class JsonValueTest : public ::testing::TestWithParam<Row> {};

TEST_P(JsonValueTest, ReadsMemberAsText)
{
    const Row &r = GetParam();
    EXPECT_EQ(GetJsonValue(loginReply(), r.name), r.expected) << r.label;
    // The text form of the lookup agrees with the parsed one.
    EXPECT_EQ(GetJsonValue(loginReply().dump(), r.name), r.expected) << r.label;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JsonValueTest,
    ::testing::Values(Row{"string", "err", "0"},
                      Row{"null member", "Token", ""},
                      Row{"missing member", "Nothing", ""},
                      Row{"integer", "Type", "1"},
                      Row{"unix time", "ServerTime", "1714536000"},
                      Row{"fraction", "Rate", "0.1"},
                      Row{"float with zero fraction keeps its form", "Whole", "2.0"},
                      Row{"unsigned beyond int64", "Big", "18446744073709551615"},
                      Row{"negative", "Neg", "-7"},
                      Row{"boolean", "IsDebug", "false"},
                      Row{"object-valued member", "Current", ""},
                      Row{"empty object member", "Current.Fun", ""},
                      Row{"array-valued member", "PrintSet", ""},
                      Row{"dotted path", "Current.ID", "CS001"},
                      Row{"dotted path, UTF-8 text", "Current.Name", "星光KTV"},
                      Row{"three levels", "Current.UI.UIS_LogoURL", "http://x/logo.png"},
                      Row{"dotted path, missing leaf", "Current.Logo", ""},
                      Row{"dotted path through a string", "err.x", ""},
                      Row{"dotted path through null", "Token.x", ""},
                      Row{"array index", "PrintSet[0].IP", "10.0.0.5"},
                      Row{"array index, missing member", "PrintSet[1].IP", ""},
                      Row{"array index out of range", "PrintSet[2].ID", ""},
                      Row{"index on an object", "Current[0]", ""},
                      Row{"malformed index", "PrintSet[x].ID", ""},
                      Row{"agent's parameter path", "data[0].SP_Value", "2"},
                      Row{"empty name", "", ""},
                      Row{"empty step", "Current..ID", ""},
                      Row{"trailing dot", "Current.", ""}),
    [](const ::testing::TestParamInfo<Row> &info) {
        // gtest parameter names allow only letters, digits and underscores, so every other
        // character becomes '_': "dotted path, UTF-8 text" gives "dotted_path__UTF_8_text". Labels
        // must stay unique after this mapping, or the suite fails to register.
        std::string name;
        for (const char *p = info.param.label; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(JsonValue, NullOrNonJsonInputReadsEmpty)
{
    // Every input that is not a JSON object reads empty: null, an array, a bare string, an HTML
    // page, an empty text, JSON cut off before its closing brace, and a null C string.
    EXPECT_EQ(GetJsonValue(json(), "err"), "");
    EXPECT_EQ(GetJsonValue(json::array({1, 2}), "err"), "");
    EXPECT_EQ(GetJsonValue(json("text"), "err"), "");
    EXPECT_EQ(GetJsonValue("<html>502 Bad Gateway</html>", "err"), "");
    EXPECT_EQ(GetJsonValue(std::string(), "err"), "");
    EXPECT_EQ(GetJsonValue(std::string_view("{\"err\":1"), "err"), "");
    EXPECT_EQ(GetJsonValue(static_cast<const char *>(nullptr), "err"), "");
}

TEST(JsonValue, ObjectLookupReturnsTheMemberItself)
{
    // Unlike GetJsonValue, objects and arrays come back whole, a scalar comes back as its JSON
    // value, and a missing path or a null document gives null.
    EXPECT_EQ(GetJsonObject(loginReply(), "Current.UI"), json::parse(R"({"UIS_LogoURL": "http://x/logo.png"})"));
    const json printers = GetJsonObject(loginReply(), "PrintSet");
    ASSERT_TRUE(printers.is_array());
    EXPECT_EQ(printers.size(), 2u);
    EXPECT_EQ(GetJsonObject(loginReply(), "Type"), json(1));
    EXPECT_TRUE(GetJsonObject(loginReply(), "Missing.Path").is_null());
    EXPECT_TRUE(GetJsonObject(json(), "Current").is_null());
    // Key order of the cloud's objects is kept (bill layouts depend on it).
    const json cur = GetJsonObject(loginReply(), "Current");
    // Keys are read in iteration order; ordered_json keeps insertion order, so this sequence is
    // the order written in the source text.
    std::vector<std::string> keys;
    for (auto it = cur.begin(); it != cur.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Name", "UI", "Fun"}));
}

TEST(JsonValue, SyssetMembersReadTheSameWay)
{
    // The TSysset members accept the same parsed, C-string, std::string and string_view inputs and
    // give the same answers.
    EXPECT_EQ(TSysset::GetJsonValue(loginReply(), "Current.ID"), "CS001");
    EXPECT_EQ(TSysset::GetJsonValue(R"({"err":1})", "err"), "1");
    EXPECT_EQ(TSysset::GetJsonValue(std::string(R"({"a":{"b":"c"}})"), "a.b"), "c");
    EXPECT_EQ(TSysset::GetJsonValue(std::string_view("not json"), "a"), "");
    EXPECT_TRUE(TSysset::GetJsonObject(loginReply(), "Current.UI").is_object());
}

} // namespace
