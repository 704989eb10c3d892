#include "ReceiptRenderer.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRegularExpression>

#include <algorithm>

namespace ktv::printersim {

namespace {

constexpr int kMargin = 16;   // grey border around the paper
constexpr int kCell = 24;     // dots of a full-width character cell
constexpr int kDotsPerMm = 8; // 203 dpi
// The longest sheet drawn: 2.5 m of paper, ten times a long settlement
// bill. Line feeds are cheap to send and the picture of every dot is not, so
// whatever comes after is left off, with a note at the end of the sheet.
constexpr int kMaxSheetDots = 20000;
constexpr int kNoteDots = 40;
// TSPL label sizes and character multipliers the printers accept.
constexpr double kMaxLabelMm = 500;
constexpr int kMaxTsplMul = 10;

struct Cell {
    QString text;
    int x = 0;
    int width = 0;
    int height = 0;
    int widthMul = 1;
    bool unknown = false;
};

class Paper {
public:
    explicit Paper(int dots) : m_dots(dots), m_image(dots + 2 * kMargin, 2048, QImage::Format_RGB32)
    {
        m_image.fill(Qt::white);
    }

    int width() const { return m_dots; }
    int y() const { return m_y; }
    // Dots left on the sheet below the current line.
    int room() const { return kMaxSheetDots - m_y; }
    bool full() const { return m_y >= kMaxSheetDots; }
    void advance(int dy)
    {
        m_y = std::min(kMaxSheetDots, m_y + std::max(0, dy));
        if (full())
            m_cutOff = true;
    }

    // Grows the sheet so that `rows` more dots fit below the current line,
    // never past its longest; what is drawn below that is clipped.
    QPainter &painter(int rows)
    {
        const int needed = kMargin + std::min(kMaxSheetDots, m_y + std::max(0, rows)) + kMargin;
        if (needed > m_image.height()) {
            m_painter.reset();
            QImage bigger(m_image.width(), std::min(std::max(needed, m_image.height() * 2), 2 * kMargin + kMaxSheetDots),
                          QImage::Format_RGB32);
            bigger.fill(Qt::white);
            QPainter p(&bigger);
            p.drawImage(0, 0, m_image);
            p.end();
            m_image = std::move(bigger);
        }
        if (!m_painter) {
            m_painter = std::make_unique<QPainter>(&m_image);
            m_painter->setRenderHint(QPainter::TextAntialiasing);
            m_painter->translate(kMargin, kMargin);
        }
        return *m_painter;
    }

    QImage finish()
    {
        m_painter.reset();
        const int note = m_cutOff ? kNoteDots : 0;
        QImage out(m_dots + 2 * kMargin, m_y + 2 * kMargin + 8 + note, QImage::Format_RGB32);
        out.fill(QColor(0xd0, 0xd0, 0xd0));
        QPainter p(&out);
        p.drawImage(QPoint(0, 0), m_image, QRect(0, 0, out.width(), m_y + 2 * kMargin + 8));
        // The paper's edges, outside the printable area.
        p.fillRect(0, 0, kMargin / 2, out.height(), QColor(0xd0, 0xd0, 0xd0));
        p.fillRect(out.width() - kMargin / 2, 0, kMargin / 2, out.height(), QColor(0xd0, 0xd0, 0xd0));
        if (m_cutOff) {
            QFont f(QStringLiteral("WenQuanYi Zen Hei"));
            f.setPixelSize(18);
            p.setFont(f);
            p.setPen(QColor(0xc0, 0, 0));
            p.drawText(QRect(kMargin, m_y + 2 * kMargin, m_dots, note), Qt::AlignCenter,
                       QStringLiteral("纸张超过 %1 mm，其余未画出 (sheet longer than %1 mm: the rest is not drawn)")
                           .arg(kMaxSheetDots / kDotsPerMm));
        }
        return out;
    }

private:
    int m_dots;
    int m_y = 0;
    bool m_cutOff = false;
    QImage m_image;
    std::unique_ptr<QPainter> m_painter;
};

QFont cellFont(int pixelHeight, int widthMul, int heightMul)
{
    QFont f(QStringLiteral("WenQuanYi Zen Hei"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(std::max(6, pixelHeight));
    if (widthMul != heightMul)
        f.setStretch(std::clamp(100 * widthMul / heightMul, 1, 4000));
    return f;
}

class Renderer {
public:
    explicit Renderer(int dots) : m_paper(dots) {}

    void run(const std::vector<Op> &ops)
    {
        for (const auto &op : ops)
            apply(op);
        flushLine(false);
        flushLabel();
    }

    QImage finish() { return m_paper.finish(); }

private:
    void reset()
    {
        m_align = 0;
        m_widthMul = m_heightMul = 1;
        m_spacing = 30;
    }

    void apply(const Op &op)
    {
        // A full sheet takes nothing more: the rest of the job is in the
        // transcript, and drawing it would cost time for nothing.
        if (m_paper.full())
            return;
        using K = Op::Kind;
        switch (op.kind) {
        case K::Init: reset(); break;
        case K::Align: m_align = std::clamp(op.value % 48, 0, 2); break; // '0'..'2' mean 0..2 too
        case K::Position:
            m_x = std::min(op.value, m_paper.width());
            m_positioned = true;
            break;
        case K::LineSpacing: m_spacing = op.value; break;
        case K::CharSize:
            m_widthMul = ((op.value >> 4) & 7) + 1;
            m_heightMul = (op.value & 7) + 1;
            break;
        case K::Text:
            for (const auto &g : op.text) {
                if (m_paper.full())
                    break; // one text run can fill the sheet many times over
                addCell(QString::fromUtf8(g.utf8.c_str()), g.wide ? kCell : kCell / 2, false);
            }
            break;
        case K::LineFeed: flushLine(true); break;
        case K::CarriageReturn:
        case K::Nul:
        // Requests the printer answers; nothing goes on the paper.
        case K::StatusRequest:
        case K::ProcessId: break;
        case K::Cut: cut(); break;
        case K::Raster: raster(op); break;
        case K::Tspl: tspl(QString::fromStdString(op.line)); break;
        case K::Unknown: {
            QString hexText = QStringLiteral("<") + QString::fromStdString(describe(op).substr(8)) + QStringLiteral(">");
            for (QChar ch : hexText)
                addCell(QString(ch), kCell / 2, true);
            break;
        }
        }
    }

    void addCell(const QString &text, int baseWidth, bool unknown)
    {
        const int w = baseWidth * (unknown ? 1 : m_widthMul);
        const int h = kCell * (unknown ? 1 : m_heightMul);
        if (m_x + w > m_paper.width()) // the printer wraps a full line
            flushLine(true);
        m_cells.push_back({text, m_x, w, h, unknown ? 1 : m_widthMul, unknown});
        m_x += w;
    }

    void flushLine(bool feed)
    {
        if (m_paper.full())
            m_cells.clear();
        if (m_cells.empty()) {
            if (feed)
                m_paper.advance(m_spacing);
            m_x = 0;
            m_positioned = false;
            return;
        }
        int height = 0, right = 0;
        for (const auto &c : m_cells) {
            height = std::max(height, c.height);
            right = std::max(right, c.x + c.width);
        }
        int offset = 0;
        if (!m_positioned && m_align == 1)
            offset = (m_paper.width() - right) / 2;
        else if (!m_positioned && m_align == 2)
            offset = m_paper.width() - right;
        QPainter &p = m_paper.painter(height + m_spacing);
        const int top = m_paper.y();
        for (const auto &c : m_cells) {
            const int hMul = c.height / kCell;
            p.setFont(cellFont(c.unknown ? 18 : 22 * hMul, c.widthMul, hMul));
            p.setPen(c.unknown ? QColor(0xc0, 0, 0) : Qt::black);
            p.drawText(QRect(offset + c.x, top + height - c.height, c.width, c.height),
                       Qt::AlignHCenter | Qt::AlignBottom, c.text);
        }
        m_paper.advance(std::max(height, m_spacing));
        m_cells.clear();
        m_x = 0;
        m_positioned = false;
    }

    void cut()
    {
        flushLine(false);
        QPainter &p = m_paper.painter(32);
        const int y = m_paper.y() + 16;
        p.setPen(QPen(QColor(0x80, 0x80, 0x80), 2, Qt::DashLine));
        p.drawLine(0, y, m_paper.width(), y);
        p.setFont(cellFont(14, 1, 1));
        p.drawText(QRect(0, y - 16, m_paper.width(), 14), Qt::AlignRight, QStringLiteral("✂ cut"));
        m_paper.advance(32);
    }

    void raster(const Op &op)
    {
        flushLine(false);
        if (op.widthBytes <= 0 || op.height <= 0 || op.bits.size() < size_t(op.widthBytes) * size_t(op.height))
            return;
        // Only what lands on the paper is drawn: the width is bounded by the
        // paper before it is multiplied, the height by what the sheet has left.
        const int fullWidth = std::min(op.widthBytes, 0xFFFF) * 8;
        const int w = std::min(fullWidth, m_paper.width());
        const int h = std::min(op.height, m_paper.room());
        if (h <= 0)
            return;
        QImage img(w, h, QImage::Format_RGB32);
        img.fill(Qt::white);
        for (int row = 0; row < h; ++row) {
            const size_t start = size_t(row) * size_t(op.widthBytes);
            for (int x = 0; x < w; ++x)
                if (op.bits[start + size_t(x / 8)] & (0x80 >> (x % 8)))
                    img.setPixel(x, row, qRgb(0, 0, 0));
        }
        int left = 0;
        if (m_align == 1)
            left = (m_paper.width() - fullWidth) / 2;
        else if (m_align == 2)
            left = m_paper.width() - fullWidth;
        QPainter &p = m_paper.painter(h);
        p.drawImage(std::max(0, left), m_paper.y(), img);
        m_paper.advance(op.height);
    }

    // TSPL: SIZE starts a label, TEXT draws on it, PRINT puts it on the sheet.
    void tspl(const QString &line)
    {
        flushLine(false);
        static const QRegularExpression size(QString::fromUtf8(R"re(^SIZE\s+([\d.]+)\s*mm\s*,\s*([\d.]+)\s*mm)re"));
        static const QRegularExpression text(
            QString::fromUtf8(R"re(^TEXT\s+(\d+)\s*,\s*(\d+)\s*,\s*"([^"]*)"\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*"(.*)"\s*$)re"));
        if (auto m = size.match(line); m.hasMatch()) {
            flushLabel();
            // Sizes are checked in millimetres, before they become dots: a
            // number too big for an int must not reach the conversion.
            const double wMm = m.captured(1).toDouble();
            const double hMm = m.captured(2).toDouble();
            if (!(wMm > 0 && wMm <= kMaxLabelMm && hMm > 0 && hMm <= kMaxLabelMm))
                return; // a printer ignores a size it cannot take
            const int w = int(wMm * kDotsPerMm);
            const int h = int(hMm * kDotsPerMm);
            m_label = QImage(std::clamp(w, 8, 2000), std::clamp(h, 8, 4000), QImage::Format_RGB32);
            m_label.fill(Qt::white);
        } else if (line.startsWith(QStringLiteral("CLS"))) {
            if (!m_label.isNull())
                m_label.fill(Qt::white);
        } else if (auto t = text.match(line); t.hasMatch() && !m_label.isNull()) {
            // Multipliers run from 1 to 10; anything else would scale the
            // font (and its memory) without bound, so the command is ignored
            // as a printer ignores it.
            bool xOk = false, yOk = false;
            const int xm = t.captured(5).toInt(&xOk);
            const int ym = t.captured(6).toInt(&yOk);
            if (!xOk || !yOk || xm < 1 || xm > kMaxTsplMul || ym < 1 || ym > kMaxTsplMul)
                return;
            QPainter p(&m_label);
            p.setFont(cellFont(22 * ym, xm, ym));
            p.setPen(Qt::black);
            p.drawText(QPoint(t.captured(1).toInt(), t.captured(2).toInt() + 22 * ym), t.captured(7));
        } else if (line.startsWith(QStringLiteral("PRINT"))) {
            flushLabel();
        }
    }

    void flushLabel()
    {
        if (m_label.isNull())
            return;
        QPainter &p = m_paper.painter(m_label.height() + 16);
        p.drawImage(0, m_paper.y() + 8, m_label);
        p.setPen(QPen(QColor(0x30, 0x60, 0xc0), 2));
        p.drawRect(0, m_paper.y() + 8, m_label.width(), m_label.height());
        m_paper.advance(m_label.height() + 16);
        m_label = QImage();
    }

    Paper m_paper;
    std::vector<Cell> m_cells;
    int m_x = 0;
    bool m_positioned = false;
    int m_align = 0;
    int m_widthMul = 1;
    int m_heightMul = 1;
    int m_spacing = 30;
    QImage m_label;
};

} // namespace

QImage renderJob(const std::vector<Op> &ops, int paperDots)
{
    Renderer r(paperDots);
    r.run(ops);
    return r.finish();
}

} // namespace ktv::printersim
