// A network printer that can tell what is wrong: its status bytes read as
// the staff's conditions, a worker that holds its jobs while the printer
// cannot print and prints each once when it can again, a printer that
// cannot tell driven as before, and the process-id answer as the proof
// that a job is on paper.

#include "PrintThreadFixture.h"

#include "printing/NetPrinterWatch.h"
#include "printing/PrinterHealthText.h"
#include "printing/PrintJob.h"
#include "printing/PrintWorkers.h"
#include "support/LoopbackListener.h"
#include "support/PrinterSimProcess.h"
#include "support/RecordingHealth.h"

#include <poll.h>
#include <unistd.h>

#include <future>

using namespace ktv;
using namespace ktv::test;

namespace {

const char *kPrinterAddress = "127.0.0.2";

TEST(PrinterStatusBytes, ReadAsTheMostPressingCondition)
{
    struct Case {
        const char *name;
        EscPosStatusBytes bytes; // DLE EOT 1, 2, 3, 4
        PrinterCondition condition;
        const char *cause; // a part of the cause, "" for none
    };
    const std::vector<Case> cases = {
        {"all well", {0x12, 0x12, 0x12, 0x12}, PrinterCondition::Well, ""},
        {"near end, both sensor bits", {0x12, 0x12, 0x12, 0x1E}, PrinterCondition::PaperNearEnd, "near end"},
        {"one near-end bit is no reading", {0x12, 0x12, 0x12, 0x16}, PrinterCondition::Well, ""},
        {"paper end: offline, stopped, sensor", {0x1A, 0x32, 0x12, 0x7E}, PrinterCondition::PaperOut, "end"},
        {"paper end stop alone", {0x1A, 0x32, 0x12, 0x12}, PrinterCondition::PaperOut, "paper end"},
        {"cover open", {0x1A, 0x16, 0x12, 0x12}, PrinterCondition::CoverOpen, "cover"},
        {"cover open with paper out: paper first", {0x1A, 0x36, 0x12, 0x7E}, PrinterCondition::PaperOut, "cover"},
        {"cutter jam", {0x1A, 0x52, 0x1A, 0x12}, PrinterCondition::Fault, "cutter"},
        {"unrecoverable error", {0x1A, 0x52, 0x32, 0x12}, PrinterCondition::Fault, "unrecoverable"},
        {"auto-recoverable error", {0x1A, 0x52, 0x52, 0x12}, PrinterCondition::Fault, "auto-recoverable"},
        {"error bit without a cause", {0x1A, 0x52, 0x12, 0x12}, PrinterCondition::Fault, "error"},
        {"feed button held", {0x1A, 0x1A, 0x12, 0x12}, PrinterCondition::Offline, "feed"},
        {"offline alone", {0x1A, 0x12, 0x12, 0x12}, PrinterCondition::Offline, "offline"},
        {"offline beats near end", {0x1A, 0x12, 0x12, 0x1E}, PrinterCondition::Offline, "near end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint8_t b : c.bytes)
            EXPECT_TRUE(isEscPosStatusByte(b)) << int(b);
        const PrinterReading r = readEscPosStatus(c.bytes);
        EXPECT_EQ(r.condition, c.condition);
        EXPECT_NE(r.cause.find(c.cause), std::string::npos) << r.cause;
        EXPECT_EQ(r.cause.empty(), c.condition == PrinterCondition::Well) << r.cause;
    }
    // The process-id answer's header is not mistaken for status.
    EXPECT_FALSE(isEscPosStatusByte(0x37));
    EXPECT_FALSE(isEscPosStatusByte(0x22));
}

// What the staff read and hear: the printer's name once with "打印机",
// then the condition; nothing for a printer that is well.
TEST(PrinterStatusBytes, StaffNoticeNamesThePrinterAndTheTrouble)
{
    struct Case {
        const char *printer;
        PrinterCondition condition;
        const char *notice;
    };
    const std::vector<Case> cases = {
        {"厨房", PrinterCondition::PaperOut, "厨房打印机缺纸"},
        {"厨房", PrinterCondition::PaperNearEnd, "厨房打印机纸将用尽"},
        {"厨房", PrinterCondition::CoverOpen, "厨房打印机盖未关"},
        {"厨房", PrinterCondition::Offline, "厨房打印机离线"},
        {"厨房", PrinterCondition::Fault, "厨房打印机故障"},
        {"酒吧打印机", PrinterCondition::PaperOut, "酒吧打印机缺纸"},
        {"192.168.1.50", PrinterCondition::CoverOpen, "192.168.1.50打印机盖未关"},
        {"厨房", PrinterCondition::Well, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.notice);
        EXPECT_EQ(printerHealthNotice(PrinterHealth{c.printer, "127.0.0.3", c.condition, "x"}), c.notice);
    }
}

NetPrinterOptions quick(int port)
{
    NetPrinterOptions o;
    o.port = port;
    o.connectTimeout = 1s;
    o.sendTimeout = 1s;
    o.finishTimeout = 2s;
    o.processIdTimeout = 2s;
    return o;
}

// The simulator's sensors as the terminal reads them on one connection.
TEST(PrinterStatusBytes, SimulatorSensorsReadBackAsConditions)
{
    PrinterSimProcess sim(kPrinterAddress);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    const std::vector<std::pair<std::string, PrinterCondition>> cases = {
        {"paper=near-end", PrinterCondition::PaperNearEnd},
        {"paper=out", PrinterCondition::PaperOut},
        {"paper=present&cover=open", PrinterCondition::CoverOpen},
        {"cover=closed&offline=1", PrinterCondition::Offline},
        {"offline=0&fault=1", PrinterCondition::Fault},
        {"fault=0", PrinterCondition::Well},
    };
    NetPrinter printer(kPrinterAddress, quick(sim.port()));
    for (const auto &[query, condition] : cases) {
        SCOPED_TRACE(query);
        ASSERT_TRUE(sim.setState(query));
        ASSERT_TRUE(printer.connectPrinter());
        auto status = printer.readStatus();
        printer.disconnect();
        ASSERT_TRUE(status) << status.error();
        ASSERT_TRUE(status->has_value());
        EXPECT_EQ((*status)->condition, condition) << (*status)->cause;
    }
    EXPECT_FALSE(sim.setState("paper=wet")) << "an unknown word is refused";
    EXPECT_FALSE(sim.waitJob(300ms)) << "status requests alone are no job";
}

// A printer that says nothing to a status request costs one wait, once:
// it is not asked again, and the worker drives it as it always did.
TEST(PrinterStatusBytes, APrinterThatCannotTellIsAskedOnce)
{
    PrinterSimProcess sim(kPrinterAddress, 0, {"--no-status", "--no-process-id"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    NetPrinter printer(kPrinterAddress, quick(sim.port()));
    for (int job = 1; job <= 2; ++job) {
        ASSERT_TRUE(printer.connectPrinter());
        auto status = printer.readStatus();
        ASSERT_TRUE(status) << status.error();
        EXPECT_FALSE(status->has_value());
        ASSERT_TRUE(printer.sendBytes("A" + std::to_string(job) + "\n"));
        ASSERT_TRUE(printer.finishJob());
    }
    EXPECT_EQ(printer.statusAnswers(), NetPrinter::Answers::No);
    auto first = sim.waitJob();
    auto second = sim.waitJob();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->raw(), std::string("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12) + "A1\n");
    EXPECT_EQ(second->raw(), "A2\n") << "asked once, not per job";
    EXPECT_NE(first->transcript().find("DLE EOT 4"), std::string::npos) << first->transcript();
}

// A scripted printer on a loopback socket for the process-id answer, whose
// timing the simulator does not let a test hold.
class ScriptedPrinter {
public:
    ScriptedPrinter() { m_listen = listenOnLoopback(1, m_port); }
    ~ScriptedPrinter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_listen >= 0)
            ::close(m_listen);
    }
    int port() const { return m_port; }
    bool accept()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        m_fd = ::accept(m_listen, nullptr, nullptr);
        return m_fd >= 0;
    }
    // Exactly n bytes, or what came within 5 s.
    std::string read(std::size_t n)
    {
        std::string got;
        char buf[512];
        while (got.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                break;
            const ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, std::size_t(r));
        }
        return got;
    }
    void write(const std::string &bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_listen = -1;
    int m_fd = -1;
    int m_port = 0;
};

const std::string kStatusQuery("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);
const std::string kWell("\x12\x12\x12\x12", 4);
const std::string kPaperOut("\x1A\x32\x12\x7E", 4);

std::string processIdRequest(const std::string &id)
{
    return std::string("\x1D\x28\x48\x06\x00\x30\x30", 7) + id;
}
std::string processIdAnswer(const std::string &id)
{
    return std::string("\x37\x22", 2) + id + std::string(1, '\0');
}

// A job counts as printed when the printer answers its process id, not when
// the bytes left. A printer that stopped mid-job (paper out) holds the job:
// it is waited for on its connection, printed when the printer answers
// after the paper is back, failed when the printer comes back without
// answering (it dropped it). No answer from a printer that says it is well
// leaves it to the close handshake.
TEST(PrinterProcessId, AJobIsPrintedOnlyWhenThePrinterAnswers)
{
    enum class Then { Answer, HeldThenPrinted, HeldThenDropped, SlowButWell };
    struct Case {
        const char *name;
        Then then;
        bool printed;
        std::vector<PrinterCondition> reported;
    };
    using C = PrinterCondition;
    const std::vector<Case> cases = {
        {"answers once printed", Then::Answer, true, {}},
        {"paper ran out, printed once it was back", Then::HeldThenPrinted, true, {C::PaperOut, C::Well}},
        {"paper ran out, dropped the job", Then::HeldThenDropped, false, {C::PaperOut, C::Well}},
        {"no answer, says it is well", Then::SlowButWell, true, {}},
    };
    const std::string ticket = "\x1B\x40TICKET\n\x1D\x56\x01";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPrinter fake;
        NetPrinterOptions o = quick(fake.port());
        o.processIdTimeout = 500ms;
        NetPrinter printer("127.0.0.1", o);
        RecordingHealth health;
        NetPrinterWatch watch(printer, &health, "厨房", {}, 200ms);
        auto job = std::async(std::launch::async, [&] { return watch.printJob(ticket); });

        ASSERT_TRUE(fake.accept());
        EXPECT_EQ(fake.read(12), kStatusQuery);
        fake.write(kWell);
        EXPECT_EQ(fake.read(11), processIdRequest("0001")) << "support is asked before the first job";
        fake.write(processIdAnswer("0001"));
        EXPECT_EQ(fake.read(ticket.size() + 11), ticket + processIdRequest("0002"));
        switch (c.then) {
        case Then::Answer:
            EXPECT_EQ(job.wait_for(200ms), std::future_status::timeout) << "printed before the printer said so";
            fake.write(processIdAnswer("0002"));
            break;
        case Then::HeldThenPrinted:
        case Then::HeldThenDropped:
            // The answer's time passes; the printer says what is wrong, and
            // is asked again until it is well.
            EXPECT_EQ(fake.read(12), kStatusQuery);
            fake.write(kPaperOut);
            EXPECT_EQ(fake.read(12), kStatusQuery);
            fake.write(kPaperOut);
            EXPECT_EQ(job.wait_for(100ms), std::future_status::timeout) << "the held job is waited for";
            EXPECT_EQ(fake.read(12), kStatusQuery);
            fake.write(kWell);
            if (c.then == Then::HeldThenPrinted)
                fake.write(processIdAnswer("0002"));
            break;
        case Then::SlowButWell:
            EXPECT_EQ(fake.read(12), kStatusQuery);
            fake.write(kWell);
            break;
        }
        if (c.printed) {
            EXPECT_EQ(fake.read(1), "") << "the PC closed its end";
            fake.close();
        }
        ASSERT_EQ(job.wait_for(5s), std::future_status::ready);
        fake.close();
        const auto result = job.get();
        EXPECT_EQ(bool(result), c.printed) << (result ? std::string("printed") : result.error());
        EXPECT_EQ(watch.condition(), PrinterCondition::Well);
        EXPECT_EQ(printer.processIdAnswers(), NetPrinter::Answers::Yes);
        EXPECT_EQ(health.conditions(), c.reported);
        for (const auto &h : health.reports()) {
            EXPECT_EQ(h.printer, "厨房");
            EXPECT_EQ(h.device, "127.0.0.1");
        }
    }
}

// The kitchen printer (PFS002) alone on a simulator, as in a kitchen.
class PrinterHealthWorkerTest : public PrintThreadFixture {
protected:
    void startWorker(PrinterSimProcess &sim)
    {
        sysset.PrintSet = Json::array({printSetEntry("PFS002", "1", kPrinterAddress, {{"Name", "厨房"}})});
        PrintWorkerContext c = context(sim.port());
        c.healthReport = &health;
        c.network.statusTimeout = 300ms;
        c.timings.failedPrintPause = 300ms;
        c.timings.networkRetryPause = 100ms;
        c.timings.troublePoll = 200ms;
        workers = std::make_unique<PrintWorkers>(c);
        (void)workers->initPrintThreads();
        ASSERT_EQ(workers->size(), 1u);
        worker = workers->at(workers->findPrintThread("PFS002"));
        ASSERT_NE(worker, nullptr);
        worker->initPrinterAndResumeThread();
    }
    Json kitchenOrder(const std::string &room)
    {
        return order({{"billType", "01"}, {"PFS_ID", "PFS002"}, {"detail", {{"RoomName", room}}}});
    }
    std::size_t confirmations() { return received("confirm", "/print/confirm").size(); }

    RecordingHealth health;
    std::unique_ptr<PrintWorkers> workers;
    std::shared_ptr<TPrintThread> worker;
};

// Paper out, cover open, offline or a fault: the ticket is not sent (the
// printer would swallow it), the page hears of a failed print, nothing is
// confirmed; once the printer is well the ticket prints once and is
// confirmed, and the staff hear of the episode's start and end.
TEST_F(PrinterHealthWorkerTest, TroubleHoldsTheTicketUntilThePrinterIsWell)
{
    struct Case {
        const char *trouble;
        const char *well;
        PrinterCondition condition;
    };
    const std::vector<Case> cases = {
        {"paper=out", "paper=present", PrinterCondition::PaperOut},
        {"cover=open", "cover=closed", PrinterCondition::CoverOpen},
        {"offline=1", "offline=0", PrinterCondition::Offline},
        {"fault=1", "fault=0", PrinterCondition::Fault},
    };
    PrinterSimProcess sim(kPrinterAddress);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    startWorker(sim);
    std::size_t reports = 0;
    std::size_t stateCount = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.trouble);
        ASSERT_TRUE(sim.setState(c.trouble));
        const std::string room = "R0" + std::to_string(i);
        ASSERT_TRUE(worker->inPrint("01", kitchenOrder(room).dump()));

        ASSERT_TRUE(states.waitCount(stateCount + 1));
        EXPECT_EQ(states.states().at(stateCount), 2) << "a failed print for the page";
        ASSERT_TRUE(waitUntil([&] { return health.reports().size() >= reports + 1; }));
        EXPECT_EQ(health.reports().at(reports).condition, c.condition);
        EXPECT_EQ(health.reports().at(reports).printer, "厨房");
        EXPECT_FALSE(sim.waitJob(1s)) << "nothing was sent to the stopped printer";
        EXPECT_EQ(confirmations(), i) << "nothing confirmed that did not print";
        EXPECT_EQ(states.states().size(), stateCount + 1) << "the worker waits for the printer, not retrying";

        ASSERT_TRUE(sim.setState(c.well));
        auto job = sim.waitJob();
        ASSERT_TRUE(job) << "printed once the printer is well";
        EXPECT_NE(job->transcript().find(room), std::string::npos) << job->transcript();
        EXPECT_TRUE(waitUntil([&] { return confirmations() == i + 1; }));
        ASSERT_TRUE(states.waitCount(stateCount + 2));
        EXPECT_EQ(states.states().at(stateCount + 1), 3);
        ASSERT_TRUE(waitUntil([&] { return health.reports().size() >= reports + 2; }));
        EXPECT_EQ(health.reports().at(reports + 1).condition, PrinterCondition::Well);
        EXPECT_FALSE(sim.waitJob(1s)) << "printed exactly once";
        EXPECT_TRUE(waitUntil([&] { return worker->queue().Count() == 0; }));
        reports += 2;
        stateCount += 2;
    }
    EXPECT_EQ(health.reports().size(), reports) << "one report per change";
}

// Paper near its end prints, and the staff hear of it once, not per ticket.
TEST_F(PrinterHealthWorkerTest, PaperNearEndPrintsAndWarnsOnce)
{
    PrinterSimProcess sim(kPrinterAddress, 0, {"--paper-state", "near-end"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    startWorker(sim);
    ASSERT_TRUE(worker->inPrint("01", kitchenOrder("N01").dump()));
    ASSERT_TRUE(worker->inPrint("01", kitchenOrder("N02").dump()));
    ASSERT_TRUE(sim.waitJob());
    ASSERT_TRUE(sim.waitJob());
    EXPECT_TRUE(waitUntil([&] { return confirmations() == 2; }));
    ASSERT_TRUE(states.waitCount(2));
    EXPECT_EQ(states.states(), (std::vector<int>{3, 3}));
    EXPECT_EQ(health.conditions(), std::vector<PrinterCondition>{PrinterCondition::PaperNearEnd});
}

// A printer that answers neither status nor process ids prints, confirms
// and reports as before, with one status wait in the worker's life.
TEST_F(PrinterHealthWorkerTest, APrinterThatCannotTellPrintsAsBefore)
{
    PrinterSimProcess sim(kPrinterAddress, 0, {"--no-status", "--no-process-id"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    startWorker(sim);
    ASSERT_TRUE(worker->inPrint("01", kitchenOrder("C01").dump()));
    ASSERT_TRUE(worker->inPrint("01", kitchenOrder("C02").dump()));
    auto first = sim.waitJob();
    auto second = sim.waitJob();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->raw().rfind(kStatusQuery, 0), 0u) << "asked once, on the first job";
    EXPECT_EQ(second->raw().find(kStatusQuery.substr(0, 3)), std::string::npos) << second->transcript();
    for (const auto *job : {&*first, &*second})
        EXPECT_EQ(job->transcript().find("GS ( H"), std::string::npos) << "no process id for a printer that cannot tell";
    EXPECT_TRUE(waitUntil([&] { return confirmations() == 2; }));
    ASSERT_TRUE(states.waitCount(2));
    EXPECT_EQ(states.states(), (std::vector<int>{3, 3}));
    EXPECT_TRUE(health.reports().empty());
}

// A printer that drops what it gets while out of paper loses nothing: the
// terminal never sent it the ticket.
TEST_F(PrinterHealthWorkerTest, APrinterThatDropsJobsWhileOutLosesNoTicket)
{
    PrinterSimProcess sim(kPrinterAddress, 0, {"--when-stopped", "drop", "--paper-state", "out"});
    ASSERT_TRUE(sim.start()) << sim.lastError();
    startWorker(sim);
    ASSERT_TRUE(worker->inPrint("01", kitchenOrder("D01").dump()));
    ASSERT_TRUE(states.waitCount(1));
    ASSERT_TRUE(sim.setState("paper=present"));
    auto job = sim.waitJob();
    ASSERT_TRUE(job);
    EXPECT_NE(job->transcript().find("D01"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return confirmations() == 1; }));
}

} // namespace
