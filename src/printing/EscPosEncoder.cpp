#include "printing/EscPosEncoder.h"

#include "foundation/Encoding.h"
#include "foundation/QrCode.h"
#include "printing/SizeCode.h"

namespace ktv {

namespace {

void put(std::string &out, std::initializer_list<unsigned char> bytes)
{
    for (unsigned char b : bytes)
        out += char(b);
}

// The bytes of a bill as they are made: printer commands go out as they
// are, text waits in UTF-8 until the next command and is then converted in
// one go, usually a whole printed line at a time rather than one call per
// fragment. The ANSI code pages are stateless, so a run of well-formed text
// converts to exactly the bytes its fragments would one by one.
class EscPosOut {
public:
    EscPosOut() : m_asciiAsIs(ansiKeepsAscii()) { m_out.reserve(4096); }

    void command(std::initializer_list<unsigned char> bytes)
    {
        flush();
        put(m_out, bytes);
    }
    void raw(std::string_view bytes)
    {
        flush();
        m_out.append(bytes);
    }
    // Blank lines and blanks: plain ASCII, part of the text run where the
    // code page leaves ASCII as it is.
    void ascii(char c, int count)
    {
        std::string &to = m_asciiAsIs ? m_text : (flush(), m_out);
        to.append(std::size_t(count > 0 ? count : 0), c);
    }
    void text(std::string_view value)
    {
        const std::size_t start = m_text.size();
        appendPrintableText(m_text, value, true);
        // A broken sequence converted together with what follows would
        // take the next character's bytes with it; alone it costs one '?'.
        if (!isValidUtf8(std::string_view(m_text).substr(start))) {
            const std::string broken = m_text.substr(start);
            m_text.resize(start);
            flush();
            appendAnsi(m_out, broken);
        }
    }
    std::string take()
    {
        flush();
        return std::move(m_out);
    }

private:
    void flush()
    {
        if (m_text.empty())
            return;
        appendAnsi(m_out, m_text);
        m_text.clear();
    }

    bool m_asciiAsIs;
    std::string m_out;
    std::string m_text;
};

} // namespace

tl::expected<std::string, std::string> encodeEscPos(const PrintContent &content, const EscPosOptions &options)
{
    EscPosOut out;
    for (const PrintLine &line : content) {
        switch (line.flag) {
        case PrintFlag::align:
            out.command({0x1B, 0x61, static_cast<unsigned char>(line.number & 0xFF)});
            break;
        case PrintFlag::location: {
            if (options.narrowPaper) {
                out.ascii(' ', 2);
                break;
            }
            const unsigned v = static_cast<unsigned>(line.number) & 0xFFFF;
            out.command({0x1B, 0x24, static_cast<unsigned char>(v % 256), static_cast<unsigned char>(v / 256)});
            break;
        }
        case PrintFlag::text:
            out.text(line.value);
            break;
        case PrintFlag::textNewLine:
            out.ascii('\n', 1);
            if (!line.value.empty())
                out.text(line.value);
            break;
        case PrintFlag::line:
            out.ascii('\n', line.number);
            break;
        case PrintFlag::wordSpace:
            out.ascii(' ', 2 * line.number);
            break;
        case PrintFlag::lineGap:
            if (!options.narrowPaper)
                out.command({0x1B, 0x33, static_cast<unsigned char>(line.number & 0xFF)});
            break;
        case PrintFlag::textSize: {
            const SizeCode code = sizeCodeFor(line.number);
            if (code.gsExclamation)
                out.command({0x1D, 0x21, *code.gsExclamation});
            break;
        }
        case PrintFlag::qrCode: {
            auto image = qrCodeImage(line.value, line.size);
            if (!image)
                return tl::unexpected(image.error());
            out.raw(qrRasterCommand(*image));
            break;
        }
        case PrintFlag::cut:
            out.command({0x1D, 0x56, 0x01});
            break;
        case PrintFlag::paging:
        case PrintFlag::other:
            break;
        }
    }
    return out.take();
}

} // namespace ktv
