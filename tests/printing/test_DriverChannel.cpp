/*
 * Exercises DriverChannel against a QtPrinterCanvas that writes PDF files into a temporary folder.
 * Bills are given as JSON arrays of flag/value records, and the tests check how each bill is
 * measured, paged and cut into documents, then read back every document's page lengths. The
 * fixture sets 254 dots per inch so one device pixel is a tenth of a millimetre, and addBlocks
 * builds bills of exact heights for that reason. Every message the channel reports goes through
 * the record callback into the exceptions vector. TextRecordingCanvas stands in for a driver
 * printer so the strings that are measured and drawn can be inspected.
 */
#include "printing/DriverChannel.h"
#include "printing/QtPrinterCanvas.h"

#include "support/PdfPages.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>

using namespace ktv;

namespace {

using json = nlohmann::ordered_json;
using test::pdfPageSizes;

// The documents of a print as their pages' lengths in whole tenths of a mm.
std::vector<std::vector<int>> documentLengths(const QtPrinterCanvas &canvas)
{
    // Each entry of canvas.documents() is one PDF file. Every page's width must be the 80 mm roll,
    // and its height is kept in whole tenths of a millimetre: for example 530.04 mm becomes
    // lround(5300.4) = 5300.
    std::vector<std::vector<int>> docs;
    for (const auto &file : canvas.documents()) {
        std::vector<int> pages;
        for (const auto &[w, h] : pdfPageSizes(file)) {
            EXPECT_NEAR(w, 80, 0.1) << "the roll's width stays";
            pages.push_back(int(std::lround(h * 10)));
        }
        docs.push_back(pages);
    }
    return docs;
}

// Qt writes PDF page sizes in whole points (0.353 mm): a length matches when
// it is within half a point of the one asked for.
::testing::AssertionResult sameLengths(const std::vector<std::vector<int>> &actual,
                                       const std::vector<std::vector<int>> &expected)
{
    // The document counts must match and then the page counts of each document before any lengths
    // are compared. Both loops stop at the first mismatch because same is part of their
    // conditions.
    bool same = actual.size() == expected.size();
    for (std::size_t d = 0; same && d < actual.size(); ++d) {
        same = actual[d].size() == expected[d].size();
        // A tolerance of 2 tenths covers half a point (0.353 mm / 2 is about 0.18 mm), so an
        // actual 5298 still matches an expected 5300.
        for (std::size_t p = 0; same && p < actual[d].size(); ++p)
            same = std::abs(actual[d][p] - expected[d][p]) <= 2;
    }
    if (same)
        return ::testing::AssertionSuccess();
    // This is built only on failure. It writes each document as its bracketed page list, for
    // example "[ 5100 ] [ 4900 ]", so the message shows both whole layouts.
    auto text = [](const std::vector<std::vector<int>> &docs) {
        std::string out;
        for (const auto &pages : docs) {
            out += "[";
            for (int p : pages)
                out += " " + std::to_string(p);
            out += " ]";
        }
        return out;
    };
    return ::testing::AssertionFailure() << "documents " << text(actual) << ", expected " << text(expected);
}

// Appends one record to the content array through concatPrintJSONArray. In these tests the size
// argument is passed only for qrCode records.
void add(json &content, const std::string &flag, const std::string &value, const std::string &size = {})
{
    concatPrintJSONArray(content, flag, value, size);
}

// At 254 dots per inch a pixel is a tenth of a millimetre, so heights can be
// built exactly: a QR code adds its size, "line" 0 adds 5 pixels.
class DriverChannelTest : public ::testing::Test {
protected:
    // Points the PDF folder at the fixture's temporary directory. The 254 dots per inch make every
    // pixel 0.1 mm, so the expected page lengths below are whole numbers.
    QtPrinterCanvasOptions canvasOptions()
    {
        QtPrinterCanvasOptions o;
        o.pdfFolders[""] = dir.path();
        o.dotsPerInch = 254;
        return o;
    }

    // Blocks of 100 mm: a QR code of 99.5 mm and a "line" 0.
    static void addBlocks(json &content, int blocks, int lastQrSize = 995)
    {
        // Each block is a QR code plus a "line" 0 of 5 pixels, so 995 + 5 = 1000 tenths, or 100
        // mm. Only the last code may differ: addBlocks(content, 5, 795) gives 4 × 100 + 79.5 + 0.5
        // = 480 mm.
        for (int i = 0; i < blocks; ++i) {
            add(content, "qrCode", "A01-" + std::to_string(i), std::to_string(i + 1 == blocks ? lastQrSize : 995));
            add(content, "line", "0");
        }
    }

    test::TempDir dir;
    // Filled by record with each reported message, so tests can assert that none arrived or
    // exactly one did.
    std::vector<std::string> exceptions;
    std::function<void(const std::string &)> record = [this](const std::string &m) { exceptions.push_back(m); };
};

TEST_F(DriverChannelTest, ABillOf480mmIsOneDocumentOf5300Tenths)
{
    // A 480 mm bill yields one document with either bill size. The document is 530 mm, which is 50
    // mm more than the measured height.
    for (const std::string billSize : {"1", "0"}) {
        QtPrinterCanvas canvas(canvasOptions());
        DriverChannel channel(canvas, DriverSettings{billSize, "", "", "", ""}, nullptr, record);
        json content = json::array();
        addBlocks(content, 5, 795); // 480 mm
        add(content, "cut", "");
        // printContent takes JSON text, so the array is dumped first. A false result means the
        // attempt failed.
        ASSERT_TRUE(channel.printContent(content.dump()));
        EXPECT_DOUBLE_EQ(channel.state().measuredHeightMm, 480);
        EXPECT_TRUE(sameLengths(documentLengths(canvas), {{5300}})) << "bill size " << billSize;
    }
    EXPECT_TRUE(exceptions.empty());
}

TEST_F(DriverChannelTest, ABillOf980mmIsCutIntoPagesStartingWithin450mm)
{
    QtPrinterCanvas canvas(canvasOptions());
    DriverChannel channel(canvas, DriverSettings{"1", "", "", "", ""}, nullptr, record);
    json content = json::array();
    // The ten blocks, the last at 79.5 mm, make 980 mm of measured height. The END text after them
    // is what fills the third page.
    addBlocks(content, 10, 795); // 980 mm
    add(content, "text", "END");
    add(content, "cut", "");
    ASSERT_TRUE(channel.printContent(content.dump()));
    EXPECT_DOUBLE_EQ(channel.state().measuredHeightMm, 980);

    // The fifth block's line would start at 500 mm: a page ends before it
    // (500 + 10 mm of paper); the tenth's at 480 mm on the second page
    // (480 + 10); the last page holds only the end (0 + 50).
    EXPECT_TRUE(sameLengths(documentLengths(canvas), {{5100}, {4900}, {500}}));
    // After the bill is finished, the per-page bookkeeping in the state is empty again, so the
    // next bill starts with no pages.
    EXPECT_TRUE(channel.state().pageIndexs.empty());
    EXPECT_TRUE(channel.state().pageHeights.empty());
}

TEST_F(DriverChannelTest, OnlyTheLargeBillSizeIsPaged)
{
    QtPrinterCanvas canvas(canvasOptions());
    DriverChannel channel(canvas, DriverSettings{"0", "", "", "", ""}, nullptr, record);
    json content = json::array();
    addBlocks(content, 10, 795);
    add(content, "cut", "");
    ASSERT_TRUE(channel.printContent(content.dump()));
    // With bill size "0" the same 980 mm is not paged. It becomes one document of 1030 mm, the
    // measured height plus the same 50 mm.
    EXPECT_TRUE(sameLengths(documentLengths(canvas), {{10300}}));
}

TEST_F(DriverChannelTest, EveryDocumentOfABillIsSizedByThePartBeforeTheFirstCut)
{
    QtPrinterCanvas canvas(canvasOptions());
    DriverChannel channel(canvas, DriverSettings{"1", "", "", "", ""}, nullptr, record);
    json content = json::array();
    // The part before the cut is 70 + 0.5 = 70.5 mm. Both documents, the one the cut ends and the
    // one paging ends, get 70.5 + 50 = 120.5 mm, even though the second holds three 100 mm blocks.
    addBlocks(content, 1, 700); // 70.5 mm before the cut
    add(content, "cut", "");
    addBlocks(content, 3);
    add(content, "paging", "");
    ASSERT_TRUE(channel.printContent(content.dump()));
    EXPECT_TRUE(sameLengths(documentLengths(canvas), {{1205}, {1205}}));
}

TEST_F(DriverChannelTest, TheMeasuredHeightIsThePrintedHeight)
{
    // Sizes change and a long line wraps: the paper must be as long as what
    // is drawn, or the bottom of the bill is lost.
    QtPrinterCanvas canvas(canvasOptions());
    DriverChannel channel(canvas, DriverSettings{"0", "", "", "", ""}, nullptr, record);
    json content = json::array();
    add(content, "textSize", "3");
    add(content, "align", "1");
    add(content, "text", "出品单");
    add(content, "textSize", "0");
    add(content, "align", "0");
    add(content, "textNewLine", std::string(12, 'x') + "：" + std::string(30, '-') + "备注：少辣，多放香菜，不要葱姜蒜，快点上菜，谢谢");
    add(content, "textNewLine", "右边");
    add(content, "textSize", "121");
    add(content, "textNewLine", "12 pt");
    add(content, "line", "2");
    add(content, "cut", "");
    ASSERT_TRUE(channel.printContent(content.dump()));

    // nTop is where drawing stopped, in device pixels. After convert2MM, the measured height must
    // equal it exactly, and the single document must be 50 mm longer.
    const double printedMm = channel.convert2MM(channel.state().nTop);
    EXPECT_GT(printedMm, 0);
    EXPECT_DOUBLE_EQ(channel.state().measuredHeightMm, printedMm);
    const auto docs = documentLengths(canvas);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(sameLengths(docs, {{int(std::lround((printedMm + 50) * 10))}}));
}

TEST_F(DriverChannelTest, WhatIsNotPrinted)
{
    QtPrinterCanvas canvas(canvasOptions());
    DriverChannel channel(canvas, DriverSettings{"1", "", "", "", ""}, nullptr, record);

    // An empty array, empty text and a one-record array all succeed. None of them opens a
    // document.
    EXPECT_TRUE(channel.printContent(std::string_view("[]")));
    EXPECT_TRUE(channel.printContent(std::string_view("")));
    EXPECT_TRUE(channel.printContent(std::string_view(R"([{"flag":"text","value":"A"}])")))
        << "a single record prints nothing, without error";
    EXPECT_TRUE(canvas.documents().empty());

    // A "line" value that is not a number fails the attempt with an error that quotes the value.
    // Nothing may be left behind: no document and no file in the folder.
    auto bad = channel.printContent(std::string_view(
        R"([{"flag":"text","value":"A"},{"flag":"line","value":"one"},{"flag":"cut","value":""}])"));
    ASSERT_FALSE(bad) << "a line count that is not a number fails the attempt";
    EXPECT_NE(bad.error().find("one"), std::string::npos);
    EXPECT_TRUE(canvas.documents().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing half printed";
}

TEST_F(DriverChannelTest, ABillWithoutCutIsStillFinished)
{
    QtPrinterCanvas canvas(canvasOptions());
    // With no cut at all, printContent still ends its document. Two calls give two PDF files and
    // leave none open.
    DriverChannel channel(canvas, DriverSettings{"0", "", "", "", ""}, nullptr, record);
    json content = json::array();
    add(content, "textNewLine", "A01 果盘 x1");
    add(content, "line", "1");
    ASSERT_TRUE(channel.printContent(content.dump()));
    ASSERT_TRUE(channel.printContent(content.dump())) << "the next bill starts a new document";
    EXPECT_EQ(canvas.documents().size(), 2u);
    EXPECT_FALSE(canvas.documentOpen());
}

// A canvas that keeps what is measured and drawn, to see the text a driver
// printer gets.
class TextRecordingCanvas final : public DriverCanvas {
public:
    // Every call succeeds. Only the open flag is tracked, together with the strings passed to
    // textWidth and drawText.
    tl::expected<void, std::string> selectPrinter(const std::string &) override { return {}; }
    tl::expected<void, std::string> setPaperLength(int) override { return {}; }
    tl::expected<void, std::string> beginDocument() override
    {
        m_open = true;
        return {};
    }
    tl::expected<void, std::string> endDocument() override
    {
        m_open = false;
        return {};
    }
    void abortDocument() override { m_open = false; }
    bool documentOpen() const override { return m_open; }
    int resolutionY() const override { return 254; }
    void setFont(const CanvasFont &) override {}
    // Gives 10 pixels per byte, so a leftover control byte would change the measured width. Each
    // text asked about is also kept in measured.
    int textWidth(const std::string &text) const override
    {
        measured.push_back(text);
        return int(text.size()) * 10;
    }
    int textHeight(const std::string &) const override { return 30; }
    void drawText(const QRect &, int, const std::string &text) override { drawn.push_back(text); }
    void drawImage(const QPoint &, const QImage &) override {}

    // This is mutable because textWidth is const and still has to record what it measures.
    mutable std::vector<std::string> measured;
    std::vector<std::string> drawn;

private:
    bool m_open = false;
};

TEST_F(DriverChannelTest, TextIsDrawnWithoutControlBytes)
{
    TextRecordingCanvas canvas;
    DriverChannel channel(canvas, DriverSettings{"0", "", "", "", ""}, nullptr, record);
    json content = json::array();
    using namespace std::string_literals;
    // The std::string literal keeps the embedded zero byte, where a plain C string would end at
    // it. The text must reach drawText with its control bytes dropped and the printable letters
    // after them kept.
    add(content, "text", "啤酒\x1bp\x00\x19"s);
    add(content, "textNewLine", "少冰\x1dV\x01\r\n");
    add(content, "cut", "");
    ASSERT_TRUE(channel.printContent(content.dump()));
    EXPECT_EQ(canvas.drawn, (std::vector<std::string>{"啤酒p", "少冰V", "_"}));
    // Every measured string must also be free of bytes below 0x20 and of DEL, so the width used
    // for layout is the width of what is drawn.
    for (const std::string &m : canvas.measured)
        EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; }))
            << "measured as drawn: " << m;
}

TEST_F(DriverChannelTest, APrinterThatCannotBeOpenedFailsTheAttempt)
{
    QtPrinterCanvasOptions options = canvasOptions();
    // A PDF folder that does not exist makes the attempt fail, and no document may stay open
    // afterwards.
    options.pdfFolders[""] = dir / "missing" / "folder";
    QtPrinterCanvas canvas(options);
    DriverChannel channel(canvas, DriverSettings{"0", "", "", "", ""}, nullptr, record);
    json content = json::array();
    add(content, "textNewLine", "A01");
    add(content, "cut", "");
    EXPECT_FALSE(channel.printContent(content.dump()));
    EXPECT_FALSE(canvas.documentOpen());

    // A driver name that is neither a PDF printer nor a print queue.
    DriverChannel unknown(canvas, DriverSettings{"0", "", "", "", "no-such-printer"}, nullptr, record);
    auto r = unknown.printContent(content.dump());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no-such-printer"), std::string::npos) << r.error();
}

TEST_F(DriverChannelTest, LiquorPrinterSelectionAndSharedLock)
{
    // The liquor worker names its own printer before each document and
    // holds the shared lock for the whole bill.
    QtPrinterCanvasOptions options = canvasOptions();
    const auto liquorFolder = dir / "liquor";
    std::filesystem::create_directory(liquorFolder);
    options.pdfFolders["存酒打印机"] = liquorFolder;
    QtPrinterCanvas canvas(options);
    std::mutex usbPrinterLock;
    // The third setting "1" and the printer name in the fourth and fifth fields give the liquor
    // path. Only this channel is handed the shared mutex.
    DriverChannel channel(canvas, DriverSettings{"0", "", "1", "存酒打印机", "存酒打印机"}, &usbPrinterLock, record);
    json content = json::array();
    add(content, "textNewLine", "存酒单");
    add(content, "cut", "");

    // The lock is taken first, so printContent on another thread must still be waiting after 100
    // ms. Unlocking lets it finish.
    usbPrinterLock.lock();
    auto printing = std::async(std::launch::async, [&] { return channel.printContent(content.dump()); });
    EXPECT_EQ(printing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "waits for the other driver worker";
    usbPrinterLock.unlock();
    ASSERT_TRUE(printing.get());
    ASSERT_EQ(canvas.documents().size(), 1u);
    // The document lands in the folder mapped to the liquor printer's name, not in the fixture's
    // default folder.
    EXPECT_EQ(canvas.documents()[0].parent_path(), liquorFolder);
    // Liquor bills are not measured: the printer's paper length stays.
    EXPECT_TRUE(sameLengths(documentLengths(canvas), {{2970}}));
}

TEST_F(DriverChannelTest, ABadPaperLengthIsRecordedAndPrintingGoesOn)
{
    QtPrinterCanvas canvas(canvasOptions());
    DriverChannel channel(canvas, DriverSettings{"0", "", "", "", ""}, nullptr, record);
    // A paper length of 0 is reported once through record with the expected message prefix, and
    // the call returns normally.
    channel.setPaperLength(0);
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].rfind("usb打印机设置即打即停异常:", 0), 0u) << exceptions[0];
}

TEST(DriverLayout, PageWidthsAndUnits)
{
    // The page width depends on the first setting and, when that is "1", on the second one too.
    EXPECT_EQ(usbPageWidthFor({"1", "1", "", "", ""}), 400);
    EXPECT_EQ(usbPageWidthFor({"1", "0", "", "", ""}), 680);
    EXPECT_EQ(usbPageWidthFor({"0", "", "", "", ""}), 550);

    // A default canvas and default settings are used. The resolution is unknown until
    // startDocument(true) reads it, so convert2MM gives 0 before that and 25.4 mm for 203 pixels
    // afterwards.
    QtPrinterCanvas canvas;
    DriverChannel channel(canvas, DriverSettings{});
    EXPECT_EQ(channel.convert2MM(203), 0) << "resolution not read yet";
    ASSERT_TRUE(channel.startDocument(true));
    EXPECT_EQ(channel.state().deviceCapsY, 203);
    EXPECT_DOUBLE_EQ(channel.convert2MM(203), 25.4);
    // Measuring fills in the height of one text line without opening a document.
    EXPECT_GT(channel.state().nHeight, 0) << "a line of 9 pt text";
    EXPECT_FALSE(canvas.documentOpen()) << "measuring opens no document";
}

} // namespace
