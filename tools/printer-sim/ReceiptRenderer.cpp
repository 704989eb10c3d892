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
    void advance(int dy) { m_y += dy; }

    // Grows the sheet so that `rows` more dots fit below the current line.
    QPainter &painter(int rows)
    {
        const int needed = kMargin + m_y + rows + kMargin;
        if (needed > m_image.height()) {
            m_painter.reset();
            QImage bigger(m_image.width(), std::max(needed, m_image.height() * 2), QImage::Format_RGB32);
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
        QImage out(m_dots + 2 * kMargin, m_y + 2 * kMargin + 8, QImage::Format_RGB32);
        out.fill(QColor(0xd0, 0xd0, 0xd0));
        QPainter p(&out);
        p.drawImage(QPoint(0, 0), m_image, QRect(0, 0, out.width(), out.height()));
        // The paper's edges, outside the printable area.
        p.fillRect(0, 0, kMargin / 2, out.height(), QColor(0xd0, 0xd0, 0xd0));
        p.fillRect(out.width() - kMargin / 2, 0, kMargin / 2, out.height(), QColor(0xd0, 0xd0, 0xd0));
        return out;
    }

private:
    int m_dots;
    int m_y = 0;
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
            for (const auto &g : op.text)
                addCell(QString::fromUtf8(g.utf8.c_str()), g.wide ? kCell : kCell / 2, false);
            break;
        case K::LineFeed: flushLine(true); break;
        case K::CarriageReturn:
        case K::Nul: break;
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
        const int w = op.widthBytes * 8;
        QImage img(w, op.height, QImage::Format_RGB32);
        img.fill(Qt::white);
        for (int row = 0; row < op.height; ++row)
            for (int x = 0; x < w; ++x)
                if (op.bits[size_t(row * op.widthBytes + x / 8)] & (0x80 >> (x % 8)))
                    img.setPixel(x, row, qRgb(0, 0, 0));
        int left = 0;
        if (m_align == 1)
            left = (m_paper.width() - w) / 2;
        else if (m_align == 2)
            left = m_paper.width() - w;
        QPainter &p = m_paper.painter(op.height);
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
            const int w = int(m.captured(1).toDouble() * kDotsPerMm);
            const int h = int(m.captured(2).toDouble() * kDotsPerMm);
            m_label = QImage(std::clamp(w, 8, 2000), std::clamp(h, 8, 4000), QImage::Format_RGB32);
            m_label.fill(Qt::white);
        } else if (line.startsWith(QStringLiteral("CLS"))) {
            if (!m_label.isNull())
                m_label.fill(Qt::white);
        } else if (auto t = text.match(line); t.hasMatch() && !m_label.isNull()) {
            QPainter p(&m_label);
            const int xm = std::max(1, t.captured(5).toInt());
            const int ym = std::max(1, t.captured(6).toInt());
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
