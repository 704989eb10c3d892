// ktv-loading-gif: draws the terminal's loading animation and writes it as
// an animated GIF: twelve dots on a ring in the venue's gold, the lit dot
// turning clockwise with a fading tail, on the window's dark blue.
//
//   ktv-loading-gif OUT.gif
//
// Qt reads GIF but cannot write it, so the file is written here (GIF89a,
// one global palette, LZW with 8-bit codes, looping for ever) and read back
// through Qt to check every frame before the tool reports success. The
// committed apps/cash/loading.gif comes from this program.

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kSize = 400;
constexpr int kFrames = 12;
constexpr int kDelayCs = 8; // hundredths of a second per frame
const QColor kBackground(0, 12, 40);
const QColor kAccent(255, 196, 64);

// Palette entry i is the background blended i/255 of the way to the accent,
// so an antialiased drawing in the accent over the background maps exactly.
QColor paletteColor(int i)
{
    auto mix = [i](int a, int b) { return a + (b - a) * i / 255; };
    return QColor(mix(kBackground.red(), kAccent.red()), mix(kBackground.green(), kAccent.green()),
                  mix(kBackground.blue(), kAccent.blue()));
}

QImage drawFrame(int frame)
{
    QImage img(kSize, kSize, QImage::Format_RGB32);
    img.fill(kBackground);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.translate(kSize / 2.0, kSize / 2.0);
    for (int k = 0; k < kFrames; ++k) {
        // Dot k steps behind the lit one fades towards the background.
        const int behind = (frame - k + kFrames) % kFrames;
        const double strength = std::max(0.15, 1.0 - behind / 8.0);
        QColor c = kAccent;
        c.setAlphaF(strength);
        p.setBrush(c);
        const double angle = 2 * M_PI * k / kFrames - M_PI / 2;
        const double radius = behind == 0 ? 20 : 16;
        p.drawEllipse(QPointF(std::cos(angle) * 110, std::sin(angle) * 110), radius, radius);
    }
    return img;
}

std::vector<std::uint8_t> toIndices(const QImage &img)
{
    // Blend fraction from the channel that moves most between the colours.
    std::vector<std::uint8_t> out;
    out.reserve(kSize * kSize);
    const int span = kAccent.green() - kBackground.green();
    for (int y = 0; y < kSize; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < kSize; ++x) {
            const int v = (qGreen(line[x]) - kBackground.green()) * 255 / span;
            out.push_back(static_cast<std::uint8_t>(std::clamp(v, 0, 255)));
        }
    }
    return out;
}

class BitWriter {
public:
    void put(int code, int size)
    {
        m_acc |= static_cast<std::uint32_t>(code) << m_bits;
        m_bits += size;
        while (m_bits >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(m_acc & 0xff));
            m_acc >>= 8;
            m_bits -= 8;
        }
    }
    void flush()
    {
        if (m_bits > 0)
            bytes.push_back(static_cast<std::uint8_t>(m_acc & 0xff));
        m_acc = 0;
        m_bits = 0;
    }
    std::vector<std::uint8_t> bytes;

private:
    std::uint32_t m_acc = 0;
    int m_bits = 0;
};

// LZW as GIF decoders expect it: the code size grows once the last code
// given out needs another bit, and the table starts again at 4095 entries.
std::vector<std::uint8_t> lzw(const std::vector<std::uint8_t> &pixels)
{
    constexpr int minCodeSize = 8;
    constexpr int clearCode = 1 << minCodeSize;
    BitWriter w;
    std::unordered_map<std::uint32_t, int> table;
    int codeSize = minCodeSize + 1;
    int maxCode = clearCode + 1;
    w.put(clearCode, codeSize);
    int current = pixels[0];
    for (std::size_t i = 1; i < pixels.size(); ++i) {
        const std::uint32_t key = (static_cast<std::uint32_t>(current) << 8) | pixels[i];
        if (auto it = table.find(key); it != table.end()) {
            current = it->second;
            continue;
        }
        w.put(current, codeSize);
        table[key] = ++maxCode;
        if (maxCode >= (1 << codeSize))
            ++codeSize;
        if (maxCode == 4095) {
            w.put(clearCode, codeSize);
            table.clear();
            codeSize = minCodeSize + 1;
            maxCode = clearCode + 1;
        }
        current = pixels[i];
    }
    w.put(current, codeSize);
    w.put(clearCode + 1, codeSize);
    w.flush();
    return w.bytes;
}

void le16(std::vector<std::uint8_t> &out, int v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

std::vector<std::uint8_t> encodeGif(const std::vector<std::vector<std::uint8_t>> &frames)
{
    std::vector<std::uint8_t> out{'G', 'I', 'F', '8', '9', 'a'};
    le16(out, kSize);
    le16(out, kSize);
    out.push_back(0xF7); // global palette of 256 colours, 8 bits per channel
    out.push_back(0);    // background index
    out.push_back(0);    // square pixels
    for (int i = 0; i < 256; ++i) {
        const QColor c = paletteColor(i);
        out.push_back(static_cast<std::uint8_t>(c.red()));
        out.push_back(static_cast<std::uint8_t>(c.green()));
        out.push_back(static_cast<std::uint8_t>(c.blue()));
    }
    // Loop for ever.
    const std::uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                 0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), std::begin(loop), std::end(loop));
    for (const auto &pixels : frames) {
        const std::uint8_t control[] = {0x21, 0xF9, 0x04, 0x04, kDelayCs, 0x00, 0x00, 0x00};
        out.insert(out.end(), std::begin(control), std::end(control));
        out.push_back(0x2C);
        le16(out, 0);
        le16(out, 0);
        le16(out, kSize);
        le16(out, kSize);
        out.push_back(0x00);
        out.push_back(8); // LZW minimum code size
        const auto data = lzw(pixels);
        for (std::size_t at = 0; at < data.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, data.size() - at);
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        out.push_back(0x00);
    }
    out.push_back(0x3B);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ktv-loading-gif OUT.gif\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    std::vector<std::vector<std::uint8_t>> frames;
    for (int f = 0; f < kFrames; ++f)
        frames.push_back(toIndices(drawFrame(f)));
    const auto gif = encodeGif(frames);
    {
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(gif.data()), static_cast<std::streamsize>(gif.size()));
        if (!out) {
            std::fprintf(stderr, "ktv-loading-gif: cannot write %s\n", argv[1]);
            return 1;
        }
    }

    // Read it back: every frame must come out as drawn.
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    if (!reader.supportsAnimation() || reader.imageCount() != kFrames) {
        std::fprintf(stderr, "ktv-loading-gif: Qt does not read %d frames back\n", kFrames);
        return 1;
    }
    for (int f = 0; f < kFrames; ++f) {
        const QImage back = reader.read().convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const QColor want = paletteColor(frames[f][static_cast<std::size_t>(y * kSize + x)]);
                if (back.pixel(x, y) != want.rgb()) {
                    std::fprintf(stderr, "ktv-loading-gif: frame %d differs at %d,%d\n", f, x, y);
                    return 1;
                }
            }
    }
    std::printf("%s: %d frames, %zu bytes\n", argv[1], kFrames, gif.size());
    return 0;
}
