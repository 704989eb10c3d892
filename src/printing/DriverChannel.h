#pragma once
// The driver channel of a print worker: renders content arrays on a
// DriverCanvas, measures long bills first and, on the large bill size, cuts
// them into documents whose lines start within 450 mm, each with its own
// paper length, so that print-and-stop receipt printers feed just the paper
// the bill needs.
//
// Belongs to one print worker and runs on its thread. When the worker has a
// liquor-deposit printer, printContent holds the shared printer lock for the
// whole bill, so two workers' printer selections and documents never mix.

#include "printing/DriverCanvas.h"
#include "printing/PrintLine.h"

#include <QRect>

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

// The worker's printer settings the layout reads.
struct DriverSettings {
    std::string PrinterBillSize;       // "1": the large bill (wide, paged)
    std::string PrinterZhiZhangKuanDu; // "1": the narrow paper
    std::string PrinterCunJiuFlag;     // "1": liquor bills go to their own printer; no measuring
    std::string CunJiuPrinter;         // not empty: take the shared printer lock
    std::string PrinterDriverName;     // printer selected before each document; empty: current
};

// Printable width in printer pixels: 400 on the narrow paper, else 680 on the
// large bill size, else 550.
int usbPageWidthFor(const DriverSettings &settings);

// Text at the word sample the layout measures line heights with.
inline constexpr std::string_view kHeightSample = "高度";
// Pages are cut where the next line would start below this.
inline constexpr double kPageLimitMm = 450;
// Bills longer than this are measured page by page.
inline constexpr double kPagedBillMm = 500;

enum class TextAlignment { left, centre, right };

// The rendering state of the worker, in printer pixels unless noted.
struct DriverLayoutState {
    int UsbPageWidth = 550;
    int nTop = 0;
    int nLeft = 0;
    int nHeight = 0;
    TextAlignment alignment = TextAlignment::left;
    QRect react; // the last text rectangle drawn
    int lineGap = 0;
    int deviceCapsY = 0; // vertical dots per inch, 0 until read
    std::vector<std::size_t> pageIndexs; // records that start a page (first: 0)
    std::vector<double> pageHeights;     // page heights in millimetres
    double measuredHeightMm = 0;         // H of the last measuring walk
};

class DriverChannel {
public:
    // `usbPrinterLock` may be null when no printer is shared; `uploadException`
    // receives the messages of failures the bill survives (may be empty).
    DriverChannel(DriverCanvas &canvas, DriverSettings settings, std::mutex *usbPrinterLock = nullptr,
                  std::function<void(const std::string &)> uploadException = {});

    // Render one content array. Fewer than two records print nothing. Fails
    // on a printer error or a QR code that cannot be made; the open document
    // is then dropped. A bill that does not end with "cut" or "paging" has
    // its document ended here, so the next bill starts clean.
    [[nodiscard]] tl::expected<void, std::string> printContent(const PrintContent &content);
    // The same from the JSON text; a number that does not parse fails before
    // anything is drawn.
    [[nodiscard]] tl::expected<void, std::string> printContent(std::string_view contentText);

    // The layout steps, for the worker and for tests.
    [[nodiscard]] tl::expected<void, std::string> startDocument(bool measuring);
    // Set the paper length (tenths of a millimetre); a failure is reported
    // through uploadException and printing goes on.
    void setPaperLength(int tenthsMm);
    // Before a "textNewLine" or "line" record in a paged walk: true when a
    // page ends before this record.
    [[nodiscard]] tl::expected<bool, std::string> checkPage(bool getIngHintAndStopMM, std::size_t index,
                                                            const PrintLine &record);
    // Printer pixels to millimetres; 0 while the resolution is not known.
    double convert2MM(int h) const;
    // Put the top where the record's own advance brings it to a new page.
    void resetPageTop(const PrintLine &record);
    [[nodiscard]] tl::expected<void, std::string> renderLines(const PrintContent &content, bool measuring,
                                                              bool paging);

    const DriverLayoutState &state() const { return m_state; }
    const DriverSettings &settings() const { return m_settings; }

private:
    void drawTextRecord(const PrintLine &record, bool measuring);
    void drawTextNewLine(const PrintLine &record, bool measuring);
    int sampleHeight() const;

    DriverCanvas &m_canvas;
    DriverSettings m_settings;
    std::mutex *m_usbPrinterLock;
    std::function<void(const std::string &)> m_uploadException;
    DriverLayoutState m_state;
};

} // namespace ktv
