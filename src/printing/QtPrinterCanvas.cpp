#include "printing/QtPrinterCanvas.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinterInfo>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <unistd.h>

namespace ktv {

namespace fs = std::filesystem;

namespace {

// Documents of all canvases of the process get distinct file names.
std::atomic<unsigned> g_documentNumber{0};

std::string fileTag(const std::string &printerName)
{
    if (printerName.empty())
        return "printer";
    std::string tag;
    for (unsigned char c : printerName) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '_' || c >= 0x80;
        tag += ok ? char(c) : '_';
    }
    return tag;
}

// A job title no other document shares, even across restarts of the
// program and with other programs printing to the same queue.
std::string uniqueTitle()
{
    const unsigned number = ++g_documentNumber;
    return "ktv-" + QDateTime::currentDateTime().toString("yyyyMMddHHmmss").toStdString() + "-" +
           std::to_string(::getpid()) + "-" + std::to_string(number);
}

// Documents ended but not yet taken are forgotten beyond this.
constexpr std::size_t kMaxSpooled = 64;

} // namespace

QString QtPrinterCanvas::fontFamily()
{
    // Windows venues print in SimSun; Linux machines usually have another
    // CJK face, and an empty fallback would draw boxes.
    static const QString chosen = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char *name : {"宋体", "SimSun", "NSimSun", "WenQuanYi Zen Hei", "Noto Serif CJK SC",
                                 "Noto Sans CJK SC", "AR PL UMing CN", "Droid Sans Fallback"}) {
            const QString family = QString::fromUtf8(name);
            if (installed.contains(family, Qt::CaseInsensitive))
                return family;
        }
        return QString::fromUtf8("宋体");
    }();
    return chosen;
}

QtPrinterCanvas::QtPrinterCanvas(QtPrinterCanvasOptions options)
    : m_options(std::move(options)), m_printer(std::make_unique<QPrinter>(QPrinter::HighResolution)),
      m_printerName(m_options.printerName)
{
    m_paperLengthTenths = int(std::lround(m_options.paperLengthMm * 10));
    m_printer->setResolution(m_options.dotsPerInch);
    setFont(CanvasFont{});
}

QtPrinterCanvas::~QtPrinterCanvas()
{
    abortDocument();
}

tl::expected<void, std::string> QtPrinterCanvas::selectPrinter(const std::string &name)
{
    if (m_painter.isActive())
        return tl::unexpected(std::string("cannot change printers inside a document"));
    m_printerName = name;
    return {};
}

tl::expected<void, std::string> QtPrinterCanvas::setPaperLength(int tenthsMm)
{
    if (tenthsMm <= 0)
        return tl::unexpected("paper length " + std::to_string(tenthsMm) + " is not positive");
    m_paperLengthTenths = tenthsMm;
    return {};
}

tl::expected<void, std::string> QtPrinterCanvas::beginDocument()
{
    if (m_painter.isActive())
        return tl::unexpected(std::string("a document is already open"));

    auto folder = m_options.pdfFolders.find(m_printerName);
    if (folder != m_options.pdfFolders.end()) {
        m_printer->setOutputFormat(QPrinter::PdfFormat);
        const unsigned number = ++g_documentNumber;
        char seq[16];
        std::snprintf(seq, sizeof seq, "%06u", number);
        const std::string stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
        m_currentFile = folder->second / (fileTag(m_printerName) + "-" + stamp + "-" + seq + ".pdf");
        m_printer->setOutputFileName(QString::fromStdString(m_currentFile.string()));
        m_currentSpool = {};
    } else {
        // An empty name would switch Qt to PDF output: the current
        // selection is the system's default queue.
        const QString queue = m_printerName.empty() ? QPrinterInfo::defaultPrinterName()
                                                    : QString::fromStdString(m_printerName);
        if (queue.isEmpty())
            return tl::unexpected(std::string("no printer is installed"));
        m_printer->setOutputFormat(QPrinter::NativeFormat);
        m_printer->setOutputFileName(QString());
        m_printer->setPrinterName(queue);
        m_currentFile.clear();
        if (!m_printer->isValid() || m_printer->outputFormat() != QPrinter::NativeFormat)
            return tl::unexpected("printer \"" + queue.toStdString() + "\" is not available");
        // The title becomes the job's name: the one handle on the job, as
        // Qt does not pass on the job id the print system gave it.
        m_currentSpool = {queue.toStdString(), uniqueTitle()};
        m_printer->setDocName(QString::fromStdString(m_currentSpool.title));
    }
    m_printer->setResolution(m_options.dotsPerInch);
    // Receipt rolls are one long custom page; a near standard size must not
    // be substituted for it.
    const QPageSize size(QSizeF(m_options.paperWidthMm, m_paperLengthTenths / 10.0), QPageSize::Millimeter,
                         QString(), QPageSize::ExactMatch);
    m_printer->setPageLayout(QPageLayout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
    m_printer->setFullPage(true);
    if (!m_painter.begin(m_printer.get()))
        return tl::unexpected("cannot start a document on \"" + m_printerName + "\"");
    m_painter.setFont(m_font);
    m_painter.setPen(Qt::black);
    return {};
}

tl::expected<void, std::string> QtPrinterCanvas::endDocument()
{
    if (!m_painter.isActive())
        return tl::unexpected(std::string("no document is open"));
    if (!m_painter.end())
        return tl::unexpected("the document for \"" + m_printerName + "\" could not be finished");
    if (!m_currentFile.empty()) {
        m_documents.push_back(m_currentFile);
        if (m_documents.size() > 100)
            m_documents.erase(m_documents.begin());
    }
    if (!m_currentSpool.queue.empty()) {
        m_spooled.push_back(std::move(m_currentSpool));
        if (m_spooled.size() > kMaxSpooled)
            m_spooled.erase(m_spooled.begin());
    }
    m_currentSpool = {};
    return {};
}

void QtPrinterCanvas::abortDocument()
{
    if (!m_painter.isActive())
        return;
    m_printer->abort();
    m_painter.end();
    m_currentSpool = {};
    if (!m_currentFile.empty()) {
        std::error_code ec;
        fs::remove(m_currentFile, ec);
    }
}

bool QtPrinterCanvas::documentOpen() const
{
    return m_painter.isActive();
}

int QtPrinterCanvas::resolutionY() const
{
    return m_printer->logicalDpiY();
}

void QtPrinterCanvas::setFont(const CanvasFont &font)
{
    QFont f(fontFamily());
    f.setPointSize(font.pointSize);
    f.setBold(font.bold);
    m_font = f;
    if (m_painter.isActive())
        m_painter.setFont(m_font);
}

int QtPrinterCanvas::textWidth(const std::string &text) const
{
    return QFontMetrics(m_font, m_printer.get()).horizontalAdvance(QString::fromStdString(text));
}

int QtPrinterCanvas::textHeight(const std::string &text) const
{
    (void)text;
    // The height of a line of the font, as the layout's sample text "高度"
    // is meant to give it.
    return QFontMetrics(m_font, m_printer.get()).height();
}

void QtPrinterCanvas::drawText(const QRect &rect, int flags, const std::string &text)
{
    if (m_painter.isActive())
        m_painter.drawText(rect, flags, QString::fromStdString(text));
}

std::string QtPrinterCanvas::printSystemQueue(const std::string &printerName) const
{
    const std::string &name = printerName.empty() ? m_printerName : printerName;
    if (m_options.pdfFolders.count(name))
        return {};
    return name.empty() ? QPrinterInfo::defaultPrinterName().toStdString() : name;
}

std::vector<SpooledDocument> QtPrinterCanvas::takeSpooledDocuments()
{
    std::vector<SpooledDocument> taken;
    taken.swap(m_spooled);
    return taken;
}

void QtPrinterCanvas::drawImage(const QPoint &topLeft, const QImage &image)
{
    if (m_painter.isActive())
        m_painter.drawImage(topLeft, image);
}

} // namespace ktv
