#pragma once
// The driver canvas on Qt: a QPainter on a QPrinter. A printer name maps
// either to a CUPS queue or, when the options give it a PDF folder (the
// virtual printer of the demo and the tests), to one PDF file per document
// in that folder. Documents for a queue carry a title of their own, so the
// print system's job of each can be found again (takeSpooledDocuments).
//
// Needs the QGuiApplication (fonts). Used by one thread at a time; QPrinter
// and QPainter are safe to drive from a worker thread.

#include "printing/DriverCanvas.h"

#include <QFont>
#include <QPainter>
#include <QPrinter>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ktv {

struct QtPrinterCanvasOptions {
    // The printer selected at the start; empty is the system's default.
    std::string printerName;
    // Printer names (empty: the default) that write PDF files instead.
    std::map<std::string, std::filesystem::path> pdfFolders;
    // Receipt printers print at 203 dpi; the layout's pixel widths assume it.
    int dotsPerInch = 203;
    // The roll's width, and the length until the layout sets one.
    double paperWidthMm = 80;
    double paperLengthMm = 297;
};

class QtPrinterCanvas final : public DriverCanvas {
public:
    explicit QtPrinterCanvas(QtPrinterCanvasOptions options = {});
    ~QtPrinterCanvas() override;
    QtPrinterCanvas(const QtPrinterCanvas &) = delete;
    QtPrinterCanvas &operator=(const QtPrinterCanvas &) = delete;

    tl::expected<void, std::string> selectPrinter(const std::string &name) override;
    tl::expected<void, std::string> setPaperLength(int tenthsMm) override;
    tl::expected<void, std::string> beginDocument() override;
    tl::expected<void, std::string> endDocument() override;
    void abortDocument() override;
    bool documentOpen() const override;

    int resolutionY() const override;
    void setFont(const CanvasFont &font) override;
    int textWidth(const std::string &text) const override;
    int textHeight(const std::string &text) const override;
    void drawText(const QRect &rect, int flags, const std::string &text) override;
    void drawImage(const QPoint &topLeft, const QImage &image) override;
    std::string printSystemQueue(const std::string &printerName) const override;
    std::vector<SpooledDocument> takeSpooledDocuments() override;

    // The PDF files written so far (the latest 100), oldest first.
    std::vector<std::filesystem::path> documents() const { return m_documents; }
    // The face drawn for "宋体" on this machine.
    static QString fontFamily();

private:
    QtPrinterCanvasOptions m_options;
    std::unique_ptr<QPrinter> m_printer;
    QPainter m_painter;
    QFont m_font;
    std::string m_printerName;
    int m_paperLengthTenths = 0;
    std::filesystem::path m_currentFile;
    // The open document's queue and title when it goes to a print system.
    SpooledDocument m_currentSpool;
    std::vector<SpooledDocument> m_spooled;
    std::vector<std::filesystem::path> m_documents;
};

} // namespace ktv
