// The network channel of a print worker against the receipt printer
// simulator and loopback sockets: bytes and GBK text arrive as sent, and a
// printer that refuses, never answers the connect, or never reads cannot
// hold the worker.

#include "foundation/Encoding.h"
#include "printing/NetPrinter.h"
#include "support/PrinterSimProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace ktv;
using namespace std::chrono_literals;

namespace {

NetPrinterOptions quick(int port)
{
    NetPrinterOptions o;
    o.port = port;
    o.connectTimeout = 300ms;
    o.sendTimeout = 300ms;
    return o;
}

TEST(PrintThreadNetwork, BytesAndAnsiTextReachThePrinter)
{
    test::PrinterSimProcess sim("127.0.0.2");
    ASSERT_TRUE(sim.start()) << sim.lastError();
    NetPrinter printer("127.0.0.2", quick(sim.port()));
    ASSERT_TRUE(printer.connectPrinter());
    EXPECT_TRUE(printer.connected());
    // Connecting again keeps the connection.
    ASSERT_TRUE(printer.connectPrinter());
    ASSERT_TRUE(printer.sendBytes("\x1B\x61\x01"));
    ASSERT_TRUE(printer.sendText("出品单 V08"));
    ASSERT_TRUE(printer.sendBytes("\n\x1D\x56\x01"));
    printer.disconnect();
    EXPECT_FALSE(printer.connected());

    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->raw(), "\x1B\x61\x01" + toAnsi("出品单 V08") + "\n\x1D\x56\x01");
    EXPECT_EQ(job->raw().substr(3, 6), "\xB3\xF6\xC6\xB7\xB5\xA5") << "GBK on the wire";

    EXPECT_FALSE(printer.sendBytes("x")) << "no connection, no send";
}

TEST(PrintThreadNetwork, RefusedConnectionFailsAtOnce)
{
    test::PrinterSimProcess refusing("127.0.0.2", 0, {"--refuse"});
    ASSERT_TRUE(refusing.start()) << refusing.lastError();
    NetPrinter printer("127.0.0.2", quick(refusing.port()));
    auto r = printer.connectPrinter();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
    EXPECT_FALSE(printer.connected());
    EXPECT_FALSE(NetPrinter("", quick(9100)).connectPrinter()) << "no address";
}

// A printer that answers no SYN (switched off, or its queue full) fails
// the connect after the bound instead of the system's minutes.
TEST(PrintThreadNetwork, ConnectIsBounded)
{
    // A listener that never accepts, with the smallest backlog: once its
    // queue is full the kernel drops further SYNs.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    std::vector<std::unique_ptr<NetPrinter>> held;
    std::string timedOut;
    for (int i = 0; i < 8 && timedOut.empty(); ++i) {
        auto printer = std::make_unique<NetPrinter>("127.0.0.1", quick(port));
        auto r = printer->connectPrinter();
        if (!r)
            timedOut = r.error();
        held.push_back(std::move(printer));
    }
    ::close(listener);
    EXPECT_NE(timedOut.find("timed out"), std::string::npos) << "every connect was answered: " << timedOut;
}

TEST(PrintThreadNetwork, SendToAPrinterThatNeverReadsTimesOut)
{
    test::PrinterSimProcess stuck("127.0.0.2", 0, {"--accept-never-read"});
    ASSERT_TRUE(stuck.start()) << stuck.lastError();
    NetPrinter printer("127.0.0.2", quick(stuck.port()));
    ASSERT_TRUE(printer.connectPrinter());
    // More than the kernel buffers of both ends can hold.
    const std::string big(64u << 20, 'x');
    auto r = printer.sendBytes(big);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    printer.disconnect();
}

// A ticket is small enough to sit whole in the socket buffers, so the send
// succeeds whatever the printer does with it; only the printer's own close
// after the PC's says that it read the job. A printer that never reads, or
// resets the connection mid-job, must fail the job, or the ticket counts as
// printed and is confirmed to the cloud without ever reaching the paper.
TEST(PrintThreadNetwork, OnlyAPrinterThatReadTheWholeJobFinishesIt)
{
    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"reads the job and closes", {}, true},
        {"accepts and never reads", {"--accept-never-read"}, false},
        {"resets the connection mid-job", {"--close-mid-job", "--close-after", "100"}, false},
    };
    const std::string ticket(1040, 'x');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::PrinterSimProcess sim("127.0.0.2", 0, c.simArgs);
        ASSERT_TRUE(sim.start()) << sim.lastError();
        NetPrinterOptions o = quick(sim.port());
        o.finishTimeout = 2s;
        NetPrinter printer("127.0.0.2", o);
        ASSERT_TRUE(printer.connectPrinter());
        ASSERT_TRUE(printer.sendBytes(ticket)) << "the bytes fit in the socket buffers";
        auto finished = printer.finishJob();
        EXPECT_EQ(bool(finished), c.taken) << (finished ? std::string("finished") : finished.error());
        EXPECT_FALSE(printer.connected()) << "the connection is closed either way";
        if (c.taken) {
            auto job = sim.waitJob();
            ASSERT_TRUE(job);
            EXPECT_EQ(job->raw(), ticket);
        }
    }
}

} // namespace
