// The TSPL label of split production tickets: placement of the fields and
// the quoting that keeps bill texts from becoming printer commands.
#include "printing/layouts/TsplLabel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace ktv;
using json = nlohmann::ordered_json;

TEST(ChuPinLabel, HeaderAndPrint)
{
    auto label =
        TsplLabel::fromSettings(json{{"use", "1"}, {"width", "60"}, {"height", "40"}, {"left", "20"}, {"top", "20"}});
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(label->header(), (std::vector<std::string>{"SIZE 60 mm,40 mm\r\n", "GAP 2 mm,0 mm\r\n", "SPEED 4\r\n",
                                                         "DENSITY 8\r\n", "DIRECTION 0\r\n", "CLS\r\n"}));
    EXPECT_EQ(TsplLabel::print(), "PRINT 1,1\r\n");
}

TEST(ChuPinLabel, FieldsStackDownwards)
{
    // Each row: the field's height, the y it gets. Steps: 30 after a normal
    // field, 50 between two double ones, 52 from a double to a normal one.
    const std::pair<bool, const char *> rows[] = {
        {false, "15"}, {false, "45"},  {true, "75"},  {true, "125"}, {false, "177"},
        {true, "207"}, {false, "259"}, {true, "289"}, {true, "339"},
    };
    TsplLabel label("50", "30", "8", 15);
    for (const auto &[doubleHeight, y] : rows) {
        const std::string text = label.text("冰镇", doubleHeight);
        EXPECT_EQ(text,
                  std::string("TEXT 8,") + y + ",\"TSS24.BF2\",0,1," + (doubleHeight ? "2" : "1") + ",\"冰镇\"\r\n");
    }
}

TEST(ChuPinLabel, TopSetting)
{
    struct Row {
        const char *top;
        bool ok;
        const char *firstY;
    };
    const Row rows[] = {
        {"20", true, "20"}, {"12.5", true, "12.5"}, {"", true, "0"}, {"二十", false, ""}, {"20mm", false, ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.top);
        auto label = TsplLabel::fromSettings(json{{"left", "10"}, {"top", row.top}});
        ASSERT_EQ(bool(label), row.ok);
        if (label) {
            EXPECT_EQ(label->text("x", false).substr(0, 8 + std::string(row.firstY).size() + 1),
                      std::string("TEXT 10,") + row.firstY + ",");
        }
    }
}

TEST(ChuPinLabel, BillTextsCannotBreakOutOfTheirCommand)
{
    // A note with a quote and a line break would otherwise end the TEXT
    // string and start a command of its own ("PRINT 99").
    TsplLabel label("60", "40\r\nPRINT 5", "20", 20);
    EXPECT_EQ(label.header().front(), "SIZE 60 mm,40  PRINT 5 mm\r\n");
    EXPECT_EQ(label.text("少冰\"\r\nPRINT 99\r\n", false),
              "TEXT 20,20,\"TSS24.BF2\",0,1,1,\"少冰\\[\"]  PRINT 99  \"\r\n");
}

TEST(ChuPinLabel, ControlBytesInBillTextsAreDropped)
{
    // ESC and GS sequences in an item name would reach the label printer as
    // commands; the text keeps only what prints.
    TsplLabel label("60\x1b", "40", "20\x7f", 20);
    EXPECT_EQ(label.header().front(), "SIZE 60 mm,40 mm\r\n");
    EXPECT_EQ(label.text(std::string("冰\x1bp\x00\x19\x1dV\x01茶", 13), false),
              "TEXT 20,20,\"TSS24.BF2\",0,1,1,\"冰pV茶\"\r\n");
}
