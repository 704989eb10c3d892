// Scanner recognition on its own, with explicit times: the 50 ms gap rule,
// the Enter that ends a sequence and the padding of the code.
#include "bridge/PageScript.h"
#include "bridge/ScannerKeys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ktv {
namespace {

// Feeds characters `gap` ms apart (Enter as '\r'); returns the codes that
// were finished, in order.
std::vector<QString> feed(ScannerKeys &scanner, const QString &keys, std::int64_t start, std::int64_t gap)
{
    std::vector<QString> codes;
    std::int64_t now = start;
    for (QChar c : keys) {
        now += gap;
        const bool enter = c == QLatin1Char('\r');
        if (auto code = scanner.character(enter ? QStringLiteral("\r") : QString(c), enter, now))
            codes.push_back(*code);
    }
    return codes;
}

TEST(ScannerKeys, GapsDecideWhatIsAScan)
{
    struct Case {
        const char *name;
        QString keys;
        std::int64_t gap;
        std::vector<QString> codes;
    };
    const Case cases[] = {
        {"scanner speed", "123456\r", 10, {"123456"}},
        {"exactly 50 ms apart still belongs", "123456\r", 50, {"123456"}},
        {"51 ms apart is typing", "123456\r", 51, {}},
        {"hand typing", "hello\r", 200, {}},
        {"two scans in a row", "12\r34\r", 5, {"12", "34"}},
        {"Enter alone gives an empty code", "\r", 10, {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScannerKeys scanner;
        EXPECT_EQ(feed(scanner, c.keys, 1'000'000, c.gap), c.codes);
    }
}

TEST(ScannerKeys, APauseDropsTheStartAndTheNextCharacterOpensANewSequence)
{
    ScannerKeys scanner;
    std::int64_t t = 1'000'000;
    EXPECT_FALSE(scanner.character("9", false, t));
    EXPECT_FALSE(scanner.character("9", false, t + 5));
    // The scanner starts 100 ms later: the hand-typed "99" is dropped.
    t += 105;
    EXPECT_EQ(feed(scanner, "4567\r", t - 10, 10), std::vector<QString>{"4567"});
    // An Enter after a pause opens a sequence holding only itself.
    EXPECT_FALSE(scanner.character("7", false, t + 1000));
    EXPECT_FALSE(scanner.character("\r", true, t + 1100));
    EXPECT_EQ(scanner.keyDownTime(), t + 1100);
}

TEST(ScannerKeys, CodesArePaddedOnTheLeftToTenCharacters)
{
    EXPECT_EQ(ScannerKeys::padCode("123456"), "0000123456");
    EXPECT_EQ(ScannerKeys::padCode("1234567890"), "1234567890");
    EXPECT_EQ(ScannerKeys::padCode("http://a.example/meal"), "http://a.example/meal");
}

TEST(PageScript, StringPayloadsCannotLeaveTheirLiteral)
{
    EXPECT_EQ(pageCallbackScript("scan", R"({"serialNo":"0000123456"})", true),
              R"(window.androidCallJs("scan","{\"serialNo\":\"0000123456\"}"))");
    EXPECT_EQ(pageCallbackScript("mqtt", R"({"a":1})", false), R"(window.androidCallJs("mqtt",{"a":1}))");
    // A backslash before a quote would end a single-quoted literal whose
    // quotes are merely doubled, and run the rest as script.
    const std::string hostile = R"(\'),alert(1),(' )"
                                "\n\u2028";
    const std::string literal = jsStringLiteral(hostile);
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), hostile);
}

} // namespace
} // namespace ktv
