// The driver path through a real print system: bills drawn on a QPrinter
// that names a CUPS queue, spooled by a private cupsd and written out by
// Debian's cups-pdf backend. What comes out shows that the paper length and
// the page splitting survive the print system, not just our own PDF writer.
#include "printing/DriverChannel.h"
#include "printing/QtPrinterCanvas.h"

#include "SharedCupsServer.h"
#include "support/PdfPages.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace ktv;

namespace {

using json = nlohmann::ordered_json;

class CupsQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const test::SharedCupsServer &shared = test::sharedCupsServer();
        if (!shared.skipReason.empty())
            GTEST_SKIP() << shared.skipReason;
        ASSERT_NE(shared.server, nullptr) << shared.startError;
        server = shared.server;
    }

    // At 254 dots per inch a pixel is a tenth of a millimetre: a QR code of
    // 995 and a "line" 0 (5 pixels) make a block of exactly 100 mm.
    static json blocks(int count, int lastQrSize)
    {
        json content = json::array();
        for (int i = 0; i < count; ++i) {
            concatPrintJSONArray(content, "qrCode", "A01-" + std::to_string(i),
                                 std::to_string(i + 1 == count ? lastQrSize : 995));
            concatPrintJSONArray(content, "line", "0", "");
        }
        return content;
    }

    // Prints through the queue; the documents cups-pdf wrote, as the lengths
    // of their pages in tenths of a millimetre.
    std::vector<std::vector<int>> printAndCollect(const json &content, std::size_t expectedDocuments)
    {
        QtPrinterCanvasOptions options;
        options.printerName = server->queueName();
        options.dotsPerInch = 254;
        QtPrinterCanvas canvas(options);
        std::vector<std::string> exceptions;
        DriverChannel channel(canvas, DriverSettings{"1", "", "", "", ""}, nullptr,
                              [&](const std::string &m) { exceptions.push_back(m); });
        auto printed = channel.printContent(content.dump());
        EXPECT_TRUE(printed) << (printed ? "" : printed.error());
        EXPECT_TRUE(exceptions.empty());
        EXPECT_TRUE(canvas.documents().empty()) << "nothing went to our own PDF writer";

        const auto files = server->waitDocuments(expectedDocuments);
        std::vector<std::vector<int>> documents;
        for (const auto &file : files) {
            std::vector<int> pages;
            for (const auto &[w, h] : test::pdfPageSizes(file)) {
                EXPECT_NEAR(w, 80, 0.4) << "the roll's width stays";
                pages.push_back(int(std::lround(h * 10)));
            }
            documents.push_back(pages);
        }
        if (documents.size() != expectedDocuments)
            ADD_FAILURE() << "scheduler log:\n" << server->errorLog().substr(0, 20000);
        return documents;
    }

    test::CupsServer *server = nullptr;
};

// The print system's PDF writer rounds page sizes to whole points
// (0.35 mm): a length matches within that.
MATCHER_P(LengthsAbout, expected, "")
{
    if (arg.size() != expected.size())
        return false;
    for (std::size_t d = 0; d < arg.size(); ++d) {
        if (arg[d].size() != expected[d].size())
            return false;
        for (std::size_t p = 0; p < arg[d].size(); ++p)
            if (std::abs(arg[d][p] - expected[d][p]) > 4)
                return false;
    }
    return true;
}

TEST_F(CupsQueueTest, TheLengthOfABillSurvivesThePrintSystem)
{
    // Five blocks, the last 80 mm: a 480 mm bill, one document 50 mm longer.
    json bill = blocks(5, 795);
    concatPrintJSONArray(bill, "cut", "", "");
    const auto docs = printAndCollect(bill, 1);
    EXPECT_THAT(docs, LengthsAbout(std::vector<std::vector<int>>{{5300}})) << ::testing::PrintToString(docs);

    // 980 mm: cut into documents that start within 450 mm of paper, each
    // its own job, in order.
    json longBill = blocks(10, 795);
    concatPrintJSONArray(longBill, "text", "END", "");
    concatPrintJSONArray(longBill, "cut", "", "");
    const auto all = printAndCollect(longBill, 4);
    ASSERT_EQ(all.size(), 4u);
    const std::vector<std::vector<int>> split(all.begin() + 1, all.end());
    EXPECT_THAT(split, LengthsAbout(std::vector<std::vector<int>>{{5100}, {4900}, {500}}))
        << ::testing::PrintToString(split);
}

} // namespace
