#pragma once
// What a driver printer is to the print worker: a canvas that selects a
// printer, sets the paper length, begins and ends documents, and measures
// and draws text in printer pixels. QtPrinterCanvas is the real one; the
// layout (DriverChannel) only talks to this interface.
//
// A canvas is used by one thread at a time (its print worker, under the
// shared printer lock where the workers share a printer).

#include <QImage>
#include <QPoint>
#include <QRect>

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace ktv {

// A document handed to a print system's queue, found again there by its
// title (unique per document).
struct SpooledDocument {
    std::string queue;
    std::string title;
};

struct CanvasFont {
    bool bold = false;
    int pointSize = 9;
};

class DriverCanvas {
public:
    virtual ~DriverCanvas() = default;

    // The printer later documents go to.
    [[nodiscard]] virtual tl::expected<void, std::string> selectPrinter(const std::string &name) = 0;
    // Paper length of later documents in tenths of a millimetre (a custom
    // paper size; the width stays the printer's).
    [[nodiscard]] virtual tl::expected<void, std::string> setPaperLength(int tenthsMm) = 0;
    [[nodiscard]] virtual tl::expected<void, std::string> beginDocument() = 0;
    // Finish the open document and hand it to the printer.
    [[nodiscard]] virtual tl::expected<void, std::string> endDocument() = 0;
    // Drop the open document, if any, without printing it.
    virtual void abortDocument() = 0;
    virtual bool documentOpen() const = 0;

    // Vertical resolution in dots per inch; 0 when not known.
    virtual int resolutionY() const = 0;
    // The font face "宋体" (or the installed CJK face standing in for it) in
    // the given style, for measuring and drawing from now on.
    virtual void setFont(const CanvasFont &font) = 0;
    // Text extent in printer pixels in the current font.
    virtual int textWidth(const std::string &text) const = 0;
    virtual int textHeight(const std::string &text) const = 0;
    // Draw in the open document (nothing without one). `flags` are Qt
    // alignment and text flags.
    virtual void drawText(const QRect &rect, int flags, const std::string &text) = 0;
    virtual void drawImage(const QPoint &topLeft, const QImage &image) = 0;

    // The print system's queue documents for `printerName` go to (empty: the
    // current selection); empty when they go elsewhere (files, memory), and
    // so cannot be followed there.
    virtual std::string printSystemQueue(const std::string &printerName) const
    {
        (void)printerName;
        return {};
    }
    // The documents ended on print-system queues since the last call, oldest
    // first; a canvas without a print system has none.
    virtual std::vector<SpooledDocument> takeSpooledDocuments() { return {}; }
};

} // namespace ktv
