/*
 * Checks the ESC/POS path from JSON to printer bytes. parsePrintContent turns a JSON array of
 * flag/value records into PrintLines, encodeEscPos turns those into bytes, and the tests compare
 * the bytes as hex. Table-driven rows cover each flag, the removal of control bytes from text
 * values, conversion of text runs between commands, size codes, values that must fail parsing, and
 * the job limits computed by printJobCost and printJobLimitExceeded. Two QR tests follow. The
 * first rebuilds the raster as an image and scans it back with the external zbarimg tool. The
 * second checks that drawQrImage centres whole pixels per module.
 */
#include "foundation/JsonValue.h"
#include "foundation/QrCode.h"
#include "printing/EscPosEncoder.h"

#include "support/TempDir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdio>

using namespace ktv;

namespace {

// Writes the bytes as upper-case hex pairs separated by blanks, so bytes 0x0A and 0xFF give "0A
// FF". The first pair has no leading blank because out is still empty then.
std::string hex(const std::string &bytes)
{
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

// Parses and encodes in one step and folds either error into the returned text, so a row can
// expect an error like any byte string. narrow selects the narrow-paper options.
std::string encode(const std::string &content, bool narrow = false)
{
    auto lines = parsePrintContent(content);
    if (!lines)
        return "parse error: " + lines.error();
    auto bytes = encodeEscPos(*lines, EscPosOptions{narrow});
    return bytes ? hex(*bytes) : "encode error: " + bytes.error();
}

std::string record(const std::string &flag, const std::string &value)
{
    return R"([{"flag":")" + flag + R"(","value":")" + value + R"("}])";
}

// One table row: a label printed on failure, the JSON content, the paper option and the expected
// hex.
struct Row {
    const char *label;
    std::string content;
    bool narrow;
    std::string bytes;
};

TEST(EscPosEncoder, EveryFlagAsBytes)
{
    // Some flags have no bytes of their own. On narrow paper a location becomes two blanks and
    // lineGap sends nothing. Paging and unknown flags send nothing, and content that is not an
    // array prints nothing instead of failing.
    const std::vector<Row> rows{
        {"align centre", record("align", "1"), false, "1B 61 01"},
        {"align right", record("align", "2"), false, "1B 61 02"},
        {"location 300 on wide paper", record("location", "300"), false, "1B 24 2C 01"},
        {"location 20", record("location", "20"), false, "1B 24 14 00"},
        {"location on narrow paper is two blanks", record("location", "300"), true, "20 20"},
        {"text in GBK", record("text", "合计:12"), false, "BA CF BC C6 3A 31 32"},
        {"text the code page cannot hold", record("text", "A😀"), false, "41 3F"},
        {"new line then text", record("textNewLine", "房间"), false, "0A B7 BF BC E4"},
        {"empty new line", record("textNewLine", ""), false, "0A"},
        {"three blank lines", record("line", "3"), false, "0A 0A 0A"},
        {"no blank line", record("line", "0"), false, ""},
        {"word space doubles blanks", record("wordSpace", "2"), false, "20 20 20 20"},
        {"line gap", record("lineGap", "30"), false, "1B 33 1E"},
        {"no line gap on narrow paper", record("lineGap", "30"), true, ""},
        {"cut", record("cut", ""), false, "1D 56 01"},
        {"paging is for driver printers", record("paging", ""), false, ""},
        {"unknown flags are ignored", record("bold", "1"), false, ""},
        {"not an array prints nothing", R"({"flag":"cut"})", false, ""},
        {"a short ticket", R"([{"flag":"textSize","value":"3"},{"flag":"align","value":"1"},{"flag":"text","value":"出品单"},{"flag":"textSize","value":"0"},{"flag":"align","value":"0"},{"flag":"textNewLine","value":"A01"},{"flag":"line","value":"2"},{"flag":"cut","value":""}])",
         false, "1D 21 11 1B 61 01 B3 F6 C6 B7 B5 A5 1D 21 00 1B 61 00 0A 41 30 31 0A 0A 1D 56 01"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(encode(r.content, r.narrow), r.bytes) << r.label;
}

// A dish name or a note is text: whatever control bytes it holds, none
// reaches the printer, so it can neither open the cash drawer (ESC p, DLE
// DC4) nor cut the paper (GS V). The bill's own commands are untouched.
TEST(EscPosEncoder, TextValuesCannotCarryPrinterCommands)
{
    const std::vector<Row> rows{
        {"drawer kick in a dish name", record("text", R"(啤酒\u001bp\u0000\u0019\u0019)"), false,
         "C6 A1 BE C6 70"},
        {"cut in a note", record("textNewLine", R"(少冰\u001dV\u0001)"), false, "0A C9 D9 B1 F9 56"},
        {"real-time drawer pulse and DEL", record("text", R"(A\u0010\u0014\u0001\u0000\u0001\u007fB)"), false,
         "41 42"},
        {"line breaks inside a text", record("text", R"(A\r\nB\tC)"), false, "41 42 43"},
        {"a closing CR LF stays (one TSPL command a record)", record("text", R"(CLS\r\n)"), false,
         "43 4C 53 0D 0A"},
        {"only the last CR LF stays", record("text", R"(\r\n\r\n)"), false, "0D 0A"},
        {"own commands around a hostile text",
         R"([{"flag":"align","value":"1"},{"flag":"text","value":"\u001b@X"},{"flag":"cut","value":""}])", false,
         "1B 61 01 40 58 1D 56 01"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(encode(r.content, r.narrow), r.bytes) << r.label;
}

// Text is converted a run at a time (from one printer command to the next),
// and the bytes must be those of each record converted alone: a broken
// UTF-8 sequence at the end of one text must not take the next text's
// first character with it, and commands keep their place between texts.
TEST(EscPosEncoder, TextRunsConvertAsTheirRecordsWould)
{
    // Builds PrintLines directly, without parsing, so number has to be given by hand wherever a
    // row relies on it.
    const auto line = [](PrintFlag flag, std::string value, int number = 0) {
        PrintLine l;
        l.flag = flag;
        l.value = std::move(value);
        l.number = number;
        return l;
    };
    // In the first row, the broken sequence becomes one 3F and the next record's character is
    // still converted whole. In the second row, the stray continuation byte likewise becomes 3F
    // without spoiling the character before it.
    const struct {
        const char *label;
        PrintContent content;
        bool narrow;
        std::string bytes;
    } rows[] = {
        {"a broken sequence before a character",
         {line(PrintFlag::text, "a\xE7\xB3"), line(PrintFlag::text, "系")}, false, "61 3F CF B5"},
        {"a stray continuation byte after a character",
         {line(PrintFlag::text, "合"), line(PrintFlag::text, "\xB3计")}, false, "BA CF 3F BC C6"},
        {"blank lines inside a run", {line(PrintFlag::text, "合"), line(PrintFlag::line, "1", 1),
                                      line(PrintFlag::textNewLine, "计")},
         false, "BA CF 0A 0A BC C6"},
        {"a position between two texts",
         {line(PrintFlag::text, "合"), line(PrintFlag::location, "20", 20), line(PrintFlag::text, "计")}, false,
         "BA CF 1B 24 14 00 BC C6"},
        {"a position on narrow paper is blanks in the run",
         {line(PrintFlag::text, "合"), line(PrintFlag::location, "300", 300), line(PrintFlag::text, "计")}, true,
         "BA CF 20 20 BC C6"},
        {"text after the last command", {line(PrintFlag::cut, ""), line(PrintFlag::text, "计")}, false,
         "1D 56 01 BC C6"},
    };
    for (const auto &r : rows) {
        // Calls encodeEscPos with the options directly, since this content was never parsed from
        // JSON.
        const auto bytes = encodeEscPos(r.content, EscPosOptions{r.narrow});
        ASSERT_TRUE(bytes) << r.label;
        EXPECT_EQ(hex(*bytes), r.bytes) << r.label;
    }
}

TEST(EscPosEncoder, SizeCodes)
{
    // Codes 0 to 12 each send one size command, and -1 gives the same bytes as 0. The codes 121,
    // 13 and -2 send nothing.
    const std::vector<std::pair<const char *, const char *>> rows{
        {"-1", "1D 21 00"}, {"0", "1D 21 00"},  {"1", "1D 21 01"},  {"2", "1D 21 10"},  {"3", "1D 21 11"},
        {"4", "1D 21 02"},  {"5", "1D 21 20"},  {"6", "1D 21 22"},  {"7", "1D 21 03"},  {"8", "1D 21 30"},
        {"9", "1D 21 33"},  {"10", "1D 21 04"}, {"11", "1D 21 40"}, {"12", "1D 21 44"},
        {"121", ""}, // a driver-only size: nothing is sent
        {"13", ""},         {"-2", ""},
    };
    for (const auto &[code, bytes] : rows)
        EXPECT_EQ(encode(record("textSize", code)), bytes) << "size code " << code;
}

TEST(EscPosEncoder, ValuesThatAreNotNumbersFailTheWholeBill)
{
    // Every one of these must fail parsing: leading blanks, decimals, hex notation, trailing
    // letters and an oversized line count do not count as numbers, and a qrCode needs a numeric
    // size above zero.
    const std::vector<std::pair<const char *, std::string>> rows{
        {"line", R"([{"flag":"text","value":"A"},{"flag":"line","value":"abc"}])"},
        {"line with blanks", record("line", " 1")},
        {"align", record("align", "")},
        {"location", record("location", "1.5")},
        {"textSize", record("textSize", "big")},
        {"wordSpace", record("wordSpace", "2x")},
        {"lineGap", record("lineGap", "0x10")},
        {"too many lines", record("line", "100000")},
        {"qrCode without size", record("qrCode", "x")},
        {"qrCode size not a number", R"([{"flag":"qrCode","value":"x","size":"big"}])"},
        {"qrCode size zero", R"([{"flag":"qrCode","value":"x","size":"0"}])"},
    };
    for (const auto &[label, content] : rows) {
        auto lines = parsePrintContent(content);
        EXPECT_FALSE(lines) << label;
    }
    // The error gives the record's index counted from zero (record 1 is the second record) and
    // quotes the bad value.
    auto lines = parsePrintContent(R"([{"flag":"text","value":"A"},{"flag":"line","value":"abc"}])");
    ASSERT_FALSE(lines);
    EXPECT_NE(lines.error().find("record 1"), std::string::npos) << lines.error();
    EXPECT_NE(lines.error().find("abc"), std::string::npos) << lines.error();

    // Numbers written as JSON numbers are read as well.
    EXPECT_EQ(encode(R"([{"flag":"line","value":2}])"), "0A 0A");
}

// Each record may be within its own limits while the array asks for more
// than any bill: the whole array is held to the job limits, and refused at
// the first record over them, before the rest is built.
TEST(EscPosEncoder, ContentOverTheJobLimitsFailsAtTheFirstRecordOverThem)
{
    // Joins count copies of one record into a single JSON array.
    const auto repeated = [](int count, const std::string &record) {
        std::string out = "[";
        for (int i = 0; i < count; ++i)
            out += (i ? "," : "") + record;
        return out + "]";
    };
    const std::string qr2048 = R"({"flag":"qrCode","value":"x","size":"2048"})";
    const std::string qr300 = R"({"flag":"qrCode","value":"https://ktv.example/pay?id=1","size":"300"})";
    const std::string blankLines = R"({"flag":"line","value":"1000"})";
    // The rows mark the edges. Four codes of size 2048 pass and the fifth fails at index 4. 4194
    // records of 1000 blank lines pass and one more exceeds the byte limit. 20000 records pass and
    // the 20001st fails at index 20000.
    const struct Row {
        const char *name;
        std::string content;
        const char *error; // nullptr: within the limits
    } rows[] = {
        {"four codes of the largest size", repeated(4, qr2048), nullptr},
        {"five codes of the largest size", repeated(5, qr2048), "QR pixels (at record 4)"},
        {"a thousand codes of the largest size", repeated(1000, qr2048), "QR pixels (at record 4)"},
        {"186 codes of a bill's size", repeated(186, qr300), nullptr},
        {"4194 records of 1000 blank lines", repeated(4194, blankLines), nullptr},
        {"4195 records of 1000 blank lines", repeated(4195, blankLines), "printer bytes (at record 4194)"},
        {"20000 records", repeated(20000, "{}"), nullptr},
        {"20001 records", repeated(20001, "{}"), "20000 records (at record 20000)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto lines = parsePrintContent(row.content);
        // printJobCost measures the raw JSON without parsePrintContent, and both routes must agree
        // on whether the array is over.
        const std::string over = printJobLimitExceeded(printJobCost(parseJson(row.content)));
        if (!row.error) {
            ASSERT_TRUE(lines) << lines.error();
            EXPECT_EQ(over, "");
            // The cost is what the network channel sends, at most.
            const auto bytes = encodeEscPos(*lines);
            ASSERT_TRUE(bytes) << bytes.error();
            // The encoded bytes never exceed the computed cost, so the cost bounds what is
            // actually sent.
            EXPECT_LE(bytes->size(), printJobCost(parseJson(row.content)).bytes);
            continue;
        }
        ASSERT_FALSE(lines);
        EXPECT_NE(lines.error().find(row.error), std::string::npos) << lines.error();
        EXPECT_EQ(lines.error().rfind("print job over ", 0), 0u) << lines.error();
        EXPECT_NE(over, "") << "measured without parsing, the same array is over";
    }
    // A QR code costs its raster: GS v 0, rows of whole bytes and 40 more.
    PrintLine code;
    code.flag = PrintFlag::qrCode;
    code.size = 2048;
    // For size 2048, rows are 2048 / 8 = 256 bytes and there are 2048 of them. With the 4-byte
    // command and 40 more, that is 4 + 524288 + 40 = 524332 bytes.
    const PrintJobCost cost = printLineCost(code);
    EXPECT_EQ(cost.rasterPixels, 2048u * 2048u);
    EXPECT_EQ(cost.bytes, 4u + 256u * 2048u + 40u);
}

// Decode an image file with zbar; empty when nothing was found.
std::string zbarDecode(const std::filesystem::path &file)
{
    // The path is single-quoted for the shell and stderr is discarded. An empty result stands for
    // both a failed popen and no code found.
    const std::string command = "zbarimg --raw -q '" + file.string() + "' 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    ::pclose(pipe);
    // zbarimg ends its output with a line break, so trailing CR and LF are trimmed before
    // comparing.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(EscPosEncoder, QrCodeRasterScansBackToItsText)
{
    // 101 is not a multiple of 8: each row needs 13 bytes, and the last one holds 5 image bits and
    // 3 padding bits.
    const std::vector<std::pair<std::string, int>> rows{
        {"https://ktv.example/front/order?id=8842&room=A01", 264},
        {"包厢A01 扫码点单", 200},
        {"7", 101}, // an odd width: the last byte of each row is part padding
    };
    for (const auto &[text, size] : rows) {
        auto lines = parsePrintContent(R"([{"flag":"qrCode","value":")" + text + R"(","size":")" +
                                       std::to_string(size) + R"("}])");
        ASSERT_TRUE(lines) << lines.error();
        auto bytes = encodeEscPos(*lines);
        ASSERT_TRUE(bytes) << bytes.error();
        const std::string &b = *bytes;

        // GS v 0 m=0, then the buffer: b and r as low/high bytes, the rows,
        // 36 zero bytes.
        const int rowBytes = (size + 7) / 8;
        ASSERT_EQ(b.size(), 4u + std::size_t(rowBytes * size) + 40u) << text;
        EXPECT_EQ(hex(b.substr(0, 4)), "1D 76 30 00");
        // After the 4-byte header come two little-endian 16-bit values: the width in bytes, then
        // the height in dots.
        EXPECT_EQ((unsigned char)b[4] + 256 * (unsigned char)b[5], rowBytes);
        EXPECT_EQ((unsigned char)b[6] + 256 * (unsigned char)b[7], size);
        EXPECT_EQ(b.substr(b.size() - 36), std::string(36, '\0'));

        // Back to a picture exactly as the printer would put it on paper.
        QImage image(size, size, QImage::Format_RGB32);
        image.fill(Qt::white);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // Bit 7 is the leftmost pixel of each byte. Pixel x is in byte x / 8 of its row,
                // under the mask 0x80 >> (x % 8), and the image data starts at offset 8.
                const unsigned char byte = (unsigned char)b[8 + std::size_t(y * rowBytes + x / 8)];
                if (byte & (0x80 >> (x % 8)))
                    image.setPixel(x, y, qRgb(0, 0, 0));
            }
        // Padding bits beyond the width stay white.
        if (size % 8) {
            // The mask 0xFF >> (size % 8) covers the bits past the width. For 101 that is 101 % 8
            // = 5, so the mask is 0x07 and those three bits must be zero.
            for (int y = 0; y < size; ++y)
                EXPECT_EQ((unsigned char)b[8 + std::size_t(y * rowBytes + rowBytes - 1)] & (0xFF >> (size % 8)), 0);
        }
        // The rebuilt image is saved as a PNG in a temporary folder and must decode to exactly the
        // text that was encoded.
        test::TempDir dir;
        const auto file = dir / "qr.png";
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
        EXPECT_EQ(zbarDecode(file), text) << "size " << size;
    }
}

TEST(EscPosEncoder, QrImageIsCentredWithWholePixelsPerModule)
{
    auto matrix = encodeQr("A01");
    ASSERT_TRUE(matrix);
    const int span = matrix->modules + 2 * kQrQuietZone;
    // span counts the modules plus the quiet zone on both sides. With 5 pixels per module, 3
    // pixels are left over. The modules then start at (size − modules × 5) / 2, with the quiet
    // zone included in that margin.
    const int size = span * 5 + 3; // room for 5 pixels a module and 3 to spare
    const QImage image = drawQrImage(*matrix, size);
    ASSERT_EQ(image.width(), size);
    ASSERT_EQ(image.height(), size);
    const int offset = (size - matrix->modules * 5) / 2;
    for (int y = 0; y < matrix->modules; ++y)
        for (int x = 0; x < matrix->modules; ++x) {
            // Sampling at +2 hits the middle of each 5-pixel module, away from its edges. A grey
            // value below 128 counts as dark.
            const bool dark = qGray(image.pixel(offset + x * 5 + 2, offset + y * 5 + 2)) < 128;
            ASSERT_EQ(dark, matrix->at(x, y)) << x << "," << y;
        }
    // The quiet zone is white all round.
    for (int i = 0; i < size; ++i) {
        // The row and the column at offset − 1 lie just outside the modules, in the quiet zone,
        // and must be pure white along the image's whole length.
        EXPECT_EQ(image.pixel(i, offset - 1), qRgb(255, 255, 255));
        EXPECT_EQ(image.pixel(offset - 1, i), qRgb(255, 255, 255));
    }
}

} // namespace
