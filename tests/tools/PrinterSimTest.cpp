// The receipt printer simulator as a real process: what a network printer
// receives becomes a transcript and a picture of the paper, several printers
// share a port on different loopback addresses, and the fault modes fail the
// way broken printers do.

#include "support/PrinterSimProcess.h"

#include "foundation/Encoding.h"

#include <gtest/gtest.h>
#include <zint.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

using ktv::test::PrinterSimProcess;

namespace {

std::string gbk(const std::string &utf8)
{
    return ktv::convertEncoding(utf8, "UTF-8", "GBK", "?");
}

// The QR record as the terminal sends it: GS v 0 0, width in bytes and
// height (little endian), rows MSB first with 1 for black, then 36 zero
// bytes of padding.
std::string qrRaster(const std::string &text, int size)
{
    std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> sym(ZBarcode_Create(), &ZBarcode_Delete);
    sym->symbology = BARCODE_QRCODE;
    sym->scale = 2.0f; // 4 pixels per module
    if (ZBarcode_Encode_and_Buffer(sym.get(), reinterpret_cast<const unsigned char *>(text.data()), int(text.size()), 0) >= ZINT_ERROR)
        return {};
    const int w = sym->bitmap_width, h = sym->bitmap_height;
    if (w > size || h > size)
        return {};
    const int b = (size + 7) / 8;
    std::string buf(size_t(b * size + 40), '\0');
    buf[0] = char(b & 0xFF);
    buf[1] = char(b >> 8);
    buf[2] = char(size & 0xFF);
    buf[3] = char(size >> 8);
    const int ox = (size - w) / 2, oy = (size - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (static_cast<unsigned char>(sym->bitmap[(y * w + x) * 3]) < 128) {
                const int px = ox + x, py = oy + y;
                buf[size_t(4 + py * b + px / 8)] |= char(0x80 >> (px % 8));
            }
    return std::string("\x1d\x76\x30\x00", 4) + buf;
}

struct SendResult {
    bool connected = false;
    size_t sent = 0;
    int error = 0;
};

// Connects, sends, closes; like the terminal's network channel, with a
// send timeout so a printer that never reads cannot hang the test.
SendResult sendJob(const std::string &address, int port, const std::string &bytes)
{
    SendResult r;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        r.error = errno;
        ::close(fd);
        return r;
    }
    r.connected = true;
    while (r.sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + r.sent, bytes.size() - r.sent, MSG_NOSIGNAL);
        if (n <= 0) {
            r.error = errno;
            break;
        }
        r.sent += size_t(n);
    }
    ::close(fd);
    return r;
}

bool zbarAvailable()
{
    return ::access("/usr/bin/zbarimg", X_OK) == 0;
}

std::string zbarDecode(const std::string &png)
{
    std::string cmd = "/usr/bin/zbarimg -q --raw '" + png + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
    if (!pipe)
        return {};
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get()))
        out.append(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(PrinterSimTest, KnownStreamGivesTranscriptAndAPictureWhoseQrDecodes)
{
    PrinterSimProcess printer("127.0.0.2");
    ASSERT_TRUE(printer.start()) << printer.lastError();

    const std::string qrText = "https://ktv.example/pay?bill=MT20240501008&amount=646";
    const std::string raster = qrRaster(qrText, 200);
    ASSERT_FALSE(raster.empty());
    const std::string job =
        std::string("\x1b\x40", 2) + "\x1b\x61\x01" + "\x1d\x21\x11" + gbk("消费账单(补打)") + "\n" +
        std::string("\x1b\x61\x00", 3) + std::string("\x1d\x21\x00", 3) + "\x1b\x33\x46" + gbk("房台号:V08豪华包") +
        "\x1b\x24\x2c\x01" + gbk("订房人:王经理") + "\n" + gbk("━━━━━━━━━━━━━━━━━━━━━") + "\n" +
        gbk("青岛纯生啤酒") + "\x1b\x24\x2e\x01" + "12" + gbk("瓶") + "\n" +
        "\x1b\x70\x07" + "\n" +
        gbk("SIZE 60 mm,40 mm\r\nCLS\r\nTEXT 20,20,\"TSS24.BF2\",0,2,2,\"果盘(大)\"\r\nPRINT 1,1\r\n") +
        "\x1b\x61\x01" + raster + "\n\n" + "\x1d\x56\x01";
    auto sent = sendJob(printer.address(), printer.port(), job);
    ASSERT_TRUE(sent.connected) << std::strerror(sent.error);
    ASSERT_EQ(sent.sent, job.size());

    auto kept = printer.waitJob();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->number, 1);
    EXPECT_EQ(kept->bytes, job.size());
    EXPECT_EQ(kept->raw(), job);
    EXPECT_EQ(kept->transcript(),
              "ESC @\n"
              "ESC a 1\n"
              "GS ! 0x11\n"
              "TEXT 消费账单(补打)\n"
              "LF\n"
              "ESC a 0\n"
              "GS ! 0x00\n"
              "ESC 3 70\n"
              "TEXT 房台号:V08豪华包\n"
              "ESC $ 300\n"
              "TEXT 订房人:王经理\n"
              "LF\n"
              "TEXT ━━━━━━━━━━━━━━━━━━━━━\n"
              "LF\n"
              "TEXT 青岛纯生啤酒\n"
              "ESC $ 302\n"
              "TEXT 12瓶\n"
              "LF\n"
              "UNKNOWN 1B 70 07\n"
              "LF\n"
              "TSPL SIZE 60 mm,40 mm\n"
              "TSPL CLS\n"
              "TSPL TEXT 20,20,\"TSS24.BF2\",0,2,2,\"果盘(大)\"\n"
              "TSPL PRINT 1,1\n"
              "ESC a 1\n"
              "GS v 0 0 200x200 dots\n"
              "NUL x36\n"
              "LF\n"
              "LF\n"
              "GS V 1\n");
    // scripts/bootstrap.sh installs zbar-tools; a missing decoder is a set-up
    // fault to see, not a reason to pass.
    ASSERT_TRUE(zbarAvailable()) << "zbarimg (zbar-tools) is not installed";
    EXPECT_EQ(zbarDecode(kept->png()), qrText);
}

TEST(PrinterSimTest, PrintersOnTwoLoopbackAddressesShareAPort)
{
    PrinterSimProcess front("127.0.0.2");
    ASSERT_TRUE(front.start()) << front.lastError();
    PrinterSimProcess kitchen("127.0.0.3", front.port());
    ASSERT_TRUE(kitchen.start()) << kitchen.lastError();

    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(sendJob("127.0.0.2", front.port(), gbk("前台") + std::to_string(i) + "\n").error, 0);
        ASSERT_EQ(sendJob("127.0.0.3", front.port(), gbk("厨房") + std::to_string(i) + "\n").error, 0);
        auto a = front.waitJob();
        auto b = kitchen.waitJob();
        ASSERT_TRUE(a && b);
        // One connection is one job, numbered in arrival order.
        EXPECT_EQ(a->number, i);
        EXPECT_EQ(a->transcript(), "TEXT 前台" + std::to_string(i) + "\nLF\n");
        EXPECT_EQ(b->transcript(), "TEXT 厨房" + std::to_string(i) + "\nLF\n");
    }
}

TEST(PrinterSimTest, RefusesAddressesOutsideLoopback)
{
    PrinterSimProcess outside("192.0.2.1");
    EXPECT_FALSE(outside.start());
}

TEST(PrinterSimTest, FaultModesFailLikeBrokenPrinters)
{
    const std::string big(1 << 22, 'x'); // more than any socket buffer holds
    {
        SCOPED_TRACE("--refuse");
        PrinterSimProcess printer("127.0.0.2", 0, {"--refuse"});
        ASSERT_TRUE(printer.start()) << printer.lastError();
        auto r = sendJob(printer.address(), printer.port(), "x");
        EXPECT_FALSE(r.connected);
        EXPECT_EQ(r.error, ECONNREFUSED);
    }
    {
        SCOPED_TRACE("--accept-never-read");
        PrinterSimProcess printer("127.0.0.2", 0, {"--accept-never-read"});
        ASSERT_TRUE(printer.start()) << printer.lastError();
        auto r = sendJob(printer.address(), printer.port(), big);
        EXPECT_TRUE(r.connected);
        EXPECT_LT(r.sent, big.size());
        EXPECT_EQ(r.error, EAGAIN);
        EXPECT_FALSE(printer.waitJob(std::chrono::milliseconds(300)));
    }
    {
        SCOPED_TRACE("--close-mid-job");
        PrinterSimProcess printer("127.0.0.2", 0, {"--close-mid-job", "--close-after", "16"});
        ASSERT_TRUE(printer.start()) << printer.lastError();
        auto r = sendJob(printer.address(), printer.port(), big);
        EXPECT_TRUE(r.connected);
        EXPECT_LT(r.sent, big.size());
        EXPECT_TRUE(r.error == ECONNRESET || r.error == EPIPE) << std::strerror(r.error);
        auto kept = printer.waitJob();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->raw(), big.substr(0, 16));
        EXPECT_EQ(kept->transcript().rfind("# connection reset by the printer after 16 bytes\n", 0), 0u);
    }
}

} // namespace
