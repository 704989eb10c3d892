/*
 * Lays a content array out on a DriverCanvas in printer pixels and prints it. printContent runs up
 * to two measuring walks that draw nothing, then one printing walk, all through renderLines over
 * the same DriverLayoutState. The measuring walks leave their results in that state:
 * measuredHeightMm, or the pageIndexs/pageHeights queues. startDocument and checkPage then use up
 * those queues front first, setting each document's paper length before it begins. startDocument
 * must run before every walk, because it reads the resolution and resets the font and the
 * position.
 */
#include "printing/DriverChannel.h"

#include "foundation/QrCode.h"
#include "printing/SizeCode.h"

#include <cmath>
#include <exception>

namespace ktv {

namespace {

// Windows RECT corners to a QRect (right and bottom exclusive).
QRect rectLTRB(int left, int top, int right, int bottom)
{
    // Example: left 10, top 0, right 550, bottom 24 gives a rectangle at (10, 0) that is 540 wide
    // and 24 high.
    return QRect(left, top, right - left, bottom - top);
}

int tenthsOf(double mm)
{
    // Rounds to the nearest tenth, so 123.46 mm becomes 1235.
    return int(std::lround(mm * 10));
}

} // namespace

int usbPageWidthFor(const DriverSettings &settings)
{
    // The narrow paper is checked first, so it wins even when PrinterBillSize is also "1".
    if (settings.PrinterZhiZhangKuanDu == "1")
        return 400;
    return settings.PrinterBillSize == "1" ? 680 : 550;
}

DriverChannel::DriverChannel(DriverCanvas &canvas, DriverSettings settings, std::mutex *usbPrinterLock,
                             std::function<void(const std::string &)> uploadException)
    : m_canvas(canvas), m_settings(std::move(settings)), m_usbPrinterLock(usbPrinterLock),
      m_uploadException(std::move(uploadException))
{
    m_state.UsbPageWidth = usbPageWidthFor(m_settings);
}

int DriverChannel::sampleHeight() const
{
    return m_canvas.textHeight(std::string(kHeightSample));
}

double DriverChannel::convert2MM(int h) const
{
    // With the resolution unknown every height is 0 mm, so checkPage never breaks a page and no
    // measured paper length is set. Example: 2000 px at 203 dpi is 2000 / 203 * 25.4 ≈ 250.2 mm.
    if (m_state.deviceCapsY <= 0)
        return 0;
    return double(h) / double(m_state.deviceCapsY) * 25.4;
}

void DriverChannel::setPaperLength(int tenthsMm)
{
    auto r = m_canvas.setPaperLength(tenthsMm);
    // The result is not passed on, so a printer that refuses custom lengths still prints at its
    // own length.
    if (!r && m_uploadException)
        m_uploadException("usb打印机设置即打即停异常:" + r.error());
}

tl::expected<void, std::string> DriverChannel::startDocument(bool measuring)
{
    // A reported 0 leaves deviceCapsY unset, so the resolution is asked for again at the next
    // document.
    if (m_state.deviceCapsY == 0)
        m_state.deviceCapsY = m_canvas.resolutionY();
    if (!measuring) {
        if (!m_settings.PrinterDriverName.empty()) {
            auto selected = m_canvas.selectPrinter(m_settings.PrinterDriverName);
            if (!selected)
                return selected;
        }
        // The pages recorded by the paged measuring walk, e.g. pageIndexs [0, 40, 85] with heights
        // [h1, h2, h3]. The first page gets h1 + 10 mm. Erasing both fronts leaves 40 at the
        // front, where checkPage ends this document.
        if (!m_state.pageHeights.empty() && !m_state.pageIndexs.empty()) {
            setPaperLength(tenthsOf(m_state.pageHeights.front() + 10));
            m_state.pageHeights.erase(m_state.pageHeights.begin());
            m_state.pageIndexs.erase(m_state.pageIndexs.begin());
        } else if (m_state.measuredHeightMm > 0) {
            // Room below the last line's top for the line itself and the
            // cutter's distance.
            setPaperLength(tenthsOf(m_state.measuredHeightMm + 50));
        }
        auto begun = m_canvas.beginDocument();
        if (!begun)
            return begun;
    }
    // Reset before each walk and after each cut or paging, so a textSize from the previous
    // document never carries over and both walks start from the same font.
    m_canvas.setFont(CanvasFont{false, 9});
    m_state.nTop = 0;
    m_state.nLeft = 0;
    m_state.nHeight = sampleHeight();
    return {};
}

void DriverChannel::resetPageTop(const PrintLine &record)
{
    // After this a "line" of 1 lands exactly at 0 (-nHeight - 5 + nHeight + 5). A textNewLine
    // instead starts one line height plus 5 down, because drawTextNewLine adds that advance.
    if (record.flag == PrintFlag::textNewLine)
        m_state.nTop = 0;
    else
        m_state.nTop = -m_state.nHeight - 5;
}

tl::expected<bool, std::string> DriverChannel::checkPage(bool getIngHintAndStopMM, std::size_t index,
                                                         const PrintLine &record)
{
    if (m_settings.PrinterBillSize != "1")
        return false;
    // Where this record's own advance would put the top. Example: nTop 3500, nHeight 24 gives 3529
    // px, about 441.6 mm at 203 dpi, which is under the limit, so no break.
    const int next = record.flag == PrintFlag::textNewLine
                         ? m_state.nTop + m_state.nHeight + 5
                         : m_state.nTop + record.number * m_state.nHeight + 5;
    const double mm = convert2MM(next);
    if (mm <= kPageLimitMm)
        return false;

    // In the measuring walk each break is recorded with the height reached, and the top restarts,
    // so later heights count from the new page.
    if (getIngHintAndStopMM) {
        resetPageTop(record);
        if (m_state.pageIndexs.empty())
            m_state.pageIndexs.push_back(0);
        m_state.pageIndexs.push_back(index);
        m_state.pageHeights.push_back(mm);
        return true;
    }
    // The printing walk breaks only at the recorded indices, in order, so its pages match the
    // measured ones.
    if (m_state.pageIndexs.empty() || m_state.pageIndexs.front() != index)
        return false;

    auto ended = m_canvas.endDocument();
    if (!ended)
        return tl::unexpected(ended.error());
    resetPageTop(record);
    if (!m_state.pageHeights.empty()) {
        // The last page also needs the cutter's distance below its last line.
        const bool lastPage = m_state.pageHeights.size() == 1;
        // The paper length must be set before beginDocument to apply to the next page. For [0, 40,
        // 85] the break at 40 uses h2 + 10 and the break at 85 uses h3 + 50.
        setPaperLength(tenthsOf(m_state.pageHeights.front() + (lastPage ? 50 : 10)));
        m_state.pageHeights.erase(m_state.pageHeights.begin());
    }
    m_state.pageIndexs.erase(m_state.pageIndexs.begin());
    auto begun = m_canvas.beginDocument();
    if (!begun)
        return tl::unexpected(begun.error());
    return true;
}

void DriverChannel::drawTextRecord(const PrintLine &record, bool measuring)
{
    DriverLayoutState &s = m_state;
    const std::string text = printableText(record.value);
    // With keepHeight the current line height stays and the text is centred vertically in it;
    // otherwise the height is measured again in the current font.
    if (!record.keepHeight)
        s.nHeight = sampleHeight();
    const int width = m_canvas.textWidth(text);
    if (s.alignment == TextAlignment::centre) {
        // Example: width 200 on a 550-pixel page gives x = 175, and the text is drawn from 177.
        // Centred text returns before nLeft advances.
        const int x = (s.UsbPageWidth - width) / 2 + s.nLeft;
        s.react = rectLTRB(x + 2, s.nTop, s.UsbPageWidth - 2, s.nTop + s.nHeight);
        if (!measuring)
            m_canvas.drawText(s.react, Qt::TextSingleLine | Qt::AlignLeft | Qt::AlignTop, text);
        return;
    }
    const bool right = s.alignment == TextAlignment::right;
    s.react = rectLTRB(s.nLeft + 2, s.nTop, s.UsbPageWidth - (right ? 2 : 0), s.nTop + s.nHeight);
    const int flags = Qt::TextSingleLine | (right ? Qt::AlignRight : Qt::AlignLeft) |
                      (record.keepHeight ? Qt::AlignVCenter : Qt::AlignTop);
    if (!measuring)
        m_canvas.drawText(s.react, flags, text);
    // The next fragment on this line starts where this one ended.
    s.nLeft += width;
}

void DriverChannel::drawTextNewLine(const PrintLine &record, bool measuring)
{
    DriverLayoutState &s = m_state;
    const std::string text = printableText(record.value);
    s.nTop += s.nHeight + 5;
    s.nLeft = 0;
    // The new line's height is worked out in the measuring walk too: the
    // paper length comes from that walk, and a wrapped line measured at the
    // previous line's height would be cut off at the bottom of the paper.
    const int width = m_canvas.textWidth(text);
    if (s.alignment == TextAlignment::centre) {
        s.nHeight = sampleHeight();
        const int x = (s.UsbPageWidth - width) / 2 + s.nLeft;
        s.react = rectLTRB(x + 2, s.nTop, s.UsbPageWidth - 2, s.nTop + s.nHeight);
        if (!measuring)
            m_canvas.drawText(s.react, Qt::TextSingleLine | Qt::AlignLeft | Qt::AlignTop, text);
        return;
    }
    // Wrapped line count, rounded up: a width of 1200 on a 550-pixel page is 2 with 100 left over,
    // so 3 lines of sample height.
    int lines = width / s.UsbPageWidth;
    if (width % s.UsbPageWidth)
        ++lines;
    s.nHeight = lines * sampleHeight();
    const bool right = s.alignment == TextAlignment::right;
    s.react = rectLTRB(2, s.nTop, s.UsbPageWidth - (right ? 2 : 0), s.nTop + s.nHeight);
    // Only left-aligned text wraps; right-aligned text stays on one line.
    const int flags = right ? (Qt::TextSingleLine | Qt::AlignRight | Qt::AlignTop)
                            : (Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop);
    if (!measuring)
        m_canvas.drawText(s.react, flags, text);
    s.nLeft += width;
}

tl::expected<void, std::string> DriverChannel::renderLines(const PrintContent &content, bool measuring, bool paging)
{
    DriverLayoutState &s = m_state;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const PrintLine &record = content[i];
        const bool last = i + 1 == content.size();
        switch (record.flag) {
        case PrintFlag::align:
            // Any other number leaves the alignment as it was.
            if (record.number == 0)
                s.alignment = TextAlignment::left;
            else if (record.number == 1)
                s.alignment = TextAlignment::centre;
            else if (record.number == 2)
                s.alignment = TextAlignment::right;
            break;
        case PrintFlag::location:
            s.nLeft = record.number;
            break;
        case PrintFlag::text:
            drawTextRecord(record, measuring);
            break;
        case PrintFlag::textNewLine:
            // The check comes before the advance, so a new page starts with this record. Only an
            // error is used here; the reset top already carries the break.
            if (paging) {
                auto broke = checkPage(measuring, i, record);
                if (!broke)
                    return tl::unexpected(broke.error());
            }
            drawTextNewLine(record, measuring);
            break;
        case PrintFlag::line: {
            bool broke = false;
            if (paging) {
                auto r = checkPage(measuring, i, record);
                if (!r)
                    return tl::unexpected(r.error());
                broke = *r;
            }
            s.nTop += record.number * s.nHeight + 5;
            s.nLeft = 0;
            // A page never starts above its top edge ("line" 0 at a break
            // would otherwise put the next line off the paper).
            if (broke && s.nTop < 0)
                s.nTop = 0;
            break;
        }
        case PrintFlag::wordSpace:
            // Blanks leave no mark and the position stays: the driver lays
            // text out by position, not by character cells.
            if (!measuring)
                m_canvas.drawText(rectLTRB(s.nLeft + 2, s.nTop, s.UsbPageWidth, s.nTop + sampleHeight()),
                                  Qt::TextSingleLine | Qt::AlignLeft | Qt::AlignTop,
                                  std::string(std::size_t(std::max(record.number, 0)), ' '));
            break;
        case PrintFlag::lineGap:
            s.lineGap = record.number;
            break;
        case PrintFlag::textSize: {
            const SizeCode code = sizeCodeFor(record.number);
            // An unknown code keeps the font. nHeight is not measured again until the next text
            // record.
            if (code.known)
                m_canvas.setFont(CanvasFont{code.bold, code.pointSize});
            break;
        }
        case PrintFlag::qrCode:
            if (!measuring) {
                auto image = qrCodeImage(record.value, record.size);
                if (!image)
                    return tl::unexpected(image.error());
                // Centred horizontally; the size is both its width in pixels and how far the top
                // moves down.
                m_canvas.drawImage(QPoint((s.UsbPageWidth - record.size) / 2, s.nTop), *image);
            }
            s.nTop += record.size;
            break;
        case PrintFlag::cut:
        case PrintFlag::paging: {
            // Only the part before the first cut is measured: every document
            // of the bill gets its paper length from it.
            if (measuring)
                return {};
            if (record.flag == PrintFlag::cut)
                m_canvas.drawText(rectLTRB(s.nLeft + 2, s.nTop, s.UsbPageWidth, s.nTop + sampleHeight()),
                                  Qt::TextSingleLine | Qt::AlignLeft | Qt::AlignTop, "_");
            auto ended = m_canvas.endDocument();
            if (!ended)
                return ended;
            // After the final record no document is opened. Otherwise startDocument opens the next
            // one and applies the queued or measured paper length.
            if (!last) {
                auto started = startDocument(false);
                if (!started)
                    return started;
            }
            break;
        }
        case PrintFlag::other:
            break;
        }
    }
    return {};
}

tl::expected<void, std::string> DriverChannel::printContent(const PrintContent &content)
{
    // Cleared per bill so one bill's pages and length never reach the next.
    m_state.pageIndexs.clear();
    m_state.pageHeights.clear();
    m_state.measuredHeightMm = 0;
    if (content.size() < 2)
        return {};

    std::unique_lock<std::mutex> shared;
    if (!m_settings.CunJiuPrinter.empty() && m_usbPrinterLock)
        shared = std::unique_lock<std::mutex>(*m_usbPrinterLock);

    auto fail = [&](const std::string &message) -> tl::expected<void, std::string> {
        // Any open document is dropped, so a failed bill prints nothing more.
        m_canvas.abortDocument();
        return tl::unexpected(message);
    };

    try {
        // Every walk starts from the same state, so the measured pages are
        // the printed pages.
        const TextAlignment startAlignment = m_state.alignment;
        // With "1" nothing is measured, so no paper length is set and the printer keeps its own.
        if (m_settings.PrinterCunJiuFlag != "1") {
            (void)startDocument(true);
            (void)renderLines(content, true, false);
            // The top of the last line measured, before the first cut.
            m_state.measuredHeightMm = convert2MM(m_state.nTop);
            if (m_settings.PrinterBillSize == "1" && m_state.measuredHeightMm > kPagedBillMm) {
                m_state.alignment = startAlignment;
                (void)startDocument(true);
                (void)renderLines(content, true, true);
                // The last page's height is added only when the walk found a break.
                if (!m_state.pageIndexs.empty())
                    m_state.pageHeights.push_back(convert2MM(m_state.nTop));
            }
            m_state.alignment = startAlignment;
        }

        auto started = startDocument(false);
        if (!started)
            return fail(started.error());
        // Pages are checked only when the paged walk recorded some.
        auto drawn = renderLines(content, false, !m_state.pageHeights.empty());
        if (!drawn)
            return fail(drawn.error());
        // Still open when the bill did not end with cut or paging.
        if (m_canvas.documentOpen()) {
            auto ended = m_canvas.endDocument();
            if (!ended)
                return fail(ended.error());
        }
        return {};
    } catch (const std::exception &e) {
        // Exceptions from the canvas or the QR code fail the bill like printer errors, after the
        // document is aborted.
        return fail(e.what());
    } catch (...) {
        return fail("unknown failure while printing");
    }
}

tl::expected<void, std::string> DriverChannel::printContent(std::string_view contentText)
{
    // Parsed whole first, so a bad number fails before the printer lock or a document is touched.
    auto content = parsePrintContent(contentText);
    if (!content)
        return tl::unexpected(content.error());
    return printContent(*content);
}

} // namespace ktv
