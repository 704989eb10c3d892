// The control thread against the sequencer simulator on loopback, per make:
// the page's request goes in, the make's frames arrive at the device, its
// reply comes back as a state report. Also LeiShi announcements and address
// assignment, and listeners that outlive malformed datagrams.

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/UdpEndpoint.h"
#include "sequencer/SequencerFrames.h"
#include "sequencer/TControlThread.h"
#include "support/FreePort.h"
#include "support/SequencerSimProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>

using namespace ktv::sequencer;
using ktv::test::SequencerSimProcess;
using namespace std::chrono_literals;

namespace {

// The main window's stand-in: collects the state reports.
class Reports {
public:
    // Appends under the lock and notifies only after the lock is released, so a thread woken in
    // next() can take the lock at once.
    void add(const std::string &report)
    {
        {
            std::lock_guard lock(m_lock);
            m_reports.push_back(report);
        }
        m_cond.notify_all();
    }
    // Returns the oldest report not yet taken, waiting up to the timeout (five seconds by default)
    // for one to arrive; it returns nullopt when none comes, which tests use to show that no
    // report was made.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_lock);
        // The predicate returns at once if a report is already queued and ignores spurious
        // wakeups; wait_for yields false only when the timeout passes with the queue still empty.
        if (!m_cond.wait_for(lock, timeout, [this] { return !m_reports.empty(); }))
            return std::nullopt;
        std::string r = m_reports.front();
        m_reports.pop_front();
        return r;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<std::string> m_reports;
};

// One agent side: the unit state, a control thread of a make on free
// loopback ports, and its reports.
struct Agent {
    // Builds the settings for one make on loopback and points the outgoing port at the simulator's
    // port, so every datagram the thread sends reaches the device under test.
    explicit Agent(const std::string &make, int devicePort)
    {
        settings = sequencerSettings(make, "127.0.0.1", "127.255.255.255");
        settings.bindAddress = "127.0.0.1";
        // Only a positive listen port is replaced by a free one; a make whose settings carry 0
        // keeps 0, and the send-only test checks that it stays 0.
        if (settings.ports.ListenPort > 0)
            settings.ports.ListenPort = ktv::test::freeUdpPort();
        settings.ports.SendPort = devicePort;
        // Make "1" also has a second endpoint pair for set-tool traffic; it listens on its own
        // free port and sends to the same device port.
        if (make == "1") {
            settings.ports.SetToolListenPort = ktv::test::freeUdpPort();
            settings.ports.SetToolSendPort = devicePort;
        }
    }
    ::testing::AssertionResult start()
    {
        // Assigning to `thread` destroys any previous thread object before Start runs on the new
        // one, so a second start() binds only after the old thread is gone; the restart test
        // relies on this.
        thread = std::make_unique<TControlThread>(unit, settings, [this](const std::string &r) {
            // exchange(false) makes the throw one-shot: only the first report after the flag is
            // set throws, and later reports are collected as usual.
            if (throwOnNextReport.exchange(false))
                throw std::runtime_error("page gone");
            reports.add(r);
        });
        // Start yields an expected-like result; its error text goes into the assertion failure so
        // a failed bind shows why.
        const auto started = thread->Start();
        if (!started)
            return ::testing::AssertionFailure() << started.error();
        return ::testing::AssertionSuccess();
    }

    // The request queue shared with the thread: tests push page requests here with inTask and the
    // control thread takes them.
    TControlTask unit;
    SequencerSettings settings;
    Reports reports;
    // Atomic because the test body writes it while the report callback, run by the control thread,
    // reads and clears it.
    std::atomic<bool> throwOnNextReport{false};
    // Declared last so it is destroyed first; the thread stops while `reports` and `unit`, which
    // its callback and loop use, still exist.
    std::unique_ptr<TControlThread> thread;
};

std::string request(const std::string &cmd, const std::vector<std::string> &ips)
{
    nlohmann::ordered_json r;
    r["cmd"] = cmd;
    r["ip"] = ips;
    return r.dump();
}

// Reads the simulator's "from" field, the sender as "address:port", or "" when the field is
// absent.
std::string from(const nlohmann::ordered_json &received)
{
    return received.value("from", "");
}

// Makes the simulator send `hex` as one datagram from its socket to the
// agent's port on 127.0.0.1.
void simSend(const SequencerSimProcess &sim, int agentPort, const std::string &hex)
{
    // A throwaway socket on an ephemeral port (0), used only to give the simulator commands.
    ktv::UdpEndpoint control;
    ASSERT_TRUE(control.open("127.0.0.1", 0, false, nullptr, "test control").has_value());
    // The simulator takes the SIM_SEND text and sends the hex bytes from its own device socket, so
    // the agent sees them as coming from the device.
    ASSERT_TRUE(control.sendTo("SIM_SEND 127.0.0.1 " + std::to_string(agentPort) + " " + hex, sim.address(),
                               sim.port()));
}

} // namespace

TEST(SequencerControl, LeiShiSwitchesAndReportsState)
{
    // One free port serves as the device port: the simulator binds it and the agent's SendPort
    // points at it.
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess sim("1", "127.0.0.61", port);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    Agent agent("1", port);
    ASSERT_TRUE(agent.start());

    // LeiShi has no frame for cmd "2": the next thing the device hears is
    // the switch that follows it.
    agent.unit.inTask(request("2", {"127.0.0.61"}));
    // The cmd "2" request goes in first, but only the cmd "1" frame should reach the simulator.
    agent.unit.inTask(request("1", {"127.0.0.61"}));
    auto got = sim.nextReceived();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["hex"], "55AA0604010101FF");
    // The switch frame leaves from the agent's main listening port, so the device's reply comes
    // back to that listener.
    EXPECT_EQ(from(*got), "127.0.0.1:" + std::to_string(agent.thread->mainPort()));
    EXPECT_EQ(agent.reports.next(), R"({"ip":"127.0.0.61","path1":"1"})");

    // cmd "3" turns the channel off: its frame differs from the switch-on frame, and the report
    // shows path1 as "0".
    agent.unit.inTask(request("3", {"127.0.0.61"}));
    got = sim.nextReceived();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["hex"], "55AA0604010201FF");
    EXPECT_EQ(agent.reports.next(), R"({"ip":"127.0.0.61","path1":"0"})");
}

// MoFei sends a JSON text command rather than a binary frame, and its reports also carry a gear.
TEST(SequencerControl, MoFeiSendsJsonTextAndReportsChannelsAndGear)
{
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess sim("2", "127.0.0.62", port);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    Agent agent("2", port);
    ASSERT_TRUE(agent.start());

    agent.unit.inTask(request("1", {"127.0.0.62"}));
    auto got = sim.nextReceived();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["text"], R"({"cmdid" : "8000","roomstate" : "5"})");
    EXPECT_EQ((*got)["event"], "roomstate");
    EXPECT_EQ(agent.reports.next(),
              R"({"ip":"127.0.0.62","gear":"5","path1":"1","path2":"1","path3":"1","path4":"1"})");

    // cmd "2" gives a different state: gear 10, with channels 2 and 4 off.
    agent.unit.inTask(request("2", {"127.0.0.62"}));
    ASSERT_TRUE(sim.nextReceived().has_value());
    EXPECT_EQ(agent.reports.next(),
              R"({"ip":"127.0.0.62","gear":"10","path1":"1","path2":"0","path3":"1","path4":"0"})");

    // A cmd "0" query changes nothing, so its report repeats the state left by cmd "2".
    agent.unit.inTask(request("0", {"127.0.0.62"}));
    got = sim.nextReceived();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["event"], "query");
    EXPECT_EQ(agent.reports.next(),
              R"({"ip":"127.0.0.62","gear":"10","path1":"1","path2":"0","path3":"1","path4":"0"})");
}

// Two simulators share the device port on different loopback addresses, so one request with two
// targets must reach each address on its own.
TEST(SequencerControl, BoRuiSendsThreeFramesPerAddressApartAndReportsEightChannels)
{
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess first("3", "127.0.0.63", port);
    SequencerSimProcess second("3", "127.0.0.64", port);
    ASSERT_TRUE(first.start()) << first.lastError();
    ASSERT_TRUE(second.start()) << second.lastError();
    Agent agent("3", port);
    ASSERT_TRUE(agent.start());

    const auto begin = std::chrono::steady_clock::now();
    agent.unit.inTask(request("1", {"127.0.0.63", "127.0.0.64"}));
    // Frames are read per simulator; each must hear the same three frames in the same order.
    for (SequencerSimProcess *sim : {&first, &second}) {
        std::vector<std::string> hex;
        for (int i = 0; i < 3; ++i) {
            const auto got = sim->nextReceived();
            ASSERT_TRUE(got.has_value()) << sim->address() << " frame " << i;
            hex.push_back((*got)["hex"]);
        }
        EXPECT_EQ(hex, (std::vector<std::string>{"A000A908020101FE", "CF0100008A000000B0", "FB0CC0"}));
    }
    // Two pauses of 200 ms per address.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 750ms);

    // A query to one address only; the reply from that device becomes an eight-channel report.
    agent.unit.inTask(request("0", {"127.0.0.64"}));
    const auto query = second.nextReceived();
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ((*query)["hex"], "A000A903FE");
    EXPECT_EQ(agent.reports.next(), R"({"ip":"127.0.0.64","path1":"1","path2":"1","path3":"1","path4":"1",)"
                                    R"("path5":"1","path6":"1","path7":"1","path8":"1"})");
}

// Makes "4" and "5" only send, so the tests check the bytes that arrive and expect no reports.
TEST(SequencerControl, SendOnlyMakesSendTheirBytes)
{
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess make4("4", "127.0.0.65", port);
    SequencerSimProcess make5("5", "127.0.0.66", port);
    ASSERT_TRUE(make4.start()) << make4.lastError();
    ASSERT_TRUE(make5.start()) << make5.lastError();

    {
        Agent agent("4", port);
        ASSERT_TRUE(agent.start());
        EXPECT_EQ(agent.settings.ports.ListenPort, 0);
        for (const char *cmd : {"0", "1", "2", "3"})
            agent.unit.inTask(request(cmd, {"127.0.0.65"}));
        for (const char *hex : {"28", "2B", "25"}) {
            const auto got = make4.nextReceived();
            ASSERT_TRUE(got.has_value()) << hex;
            EXPECT_EQ((*got)["hex"], hex);
        }
    }
    {
        Agent agent("5", port);
        ASSERT_TRUE(agent.start());
        // A target the frame cannot carry is skipped; the next one is sent.
        agent.unit.inTask(request("1", {"127.0.0.300", "127.0.0.66"}));
        agent.unit.inTask(request("3", {"127.0.0.66"}));
        auto got = make5.nextReceived();
        ASSERT_TRUE(got.has_value());
        const std::string hex = (*got)["hex"];
        // 70 hex characters are a 35-byte frame; the test checks only its last 8 bytes and the
        // target the simulator decoded.
        EXPECT_EQ(hex.size(), 70u);
        EXPECT_EQ(hex.substr(hex.size() - 16), "7F000042BE8C974F");
        EXPECT_EQ((*got)["target"], "127.0.0.66");
        got = make5.nextReceived();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ((*got)["command"], "29");
    }
    // A 300 ms silence on both simulators shows that no extra datagram was sent, for example one
    // for the skipped target.
    EXPECT_FALSE(make4.nextReceived(300ms).has_value());
    EXPECT_FALSE(make5.nextReceived(300ms).has_value());
}

TEST(SequencerControl, UnknownMakeSendsNothing)
{
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess sim("3", "127.0.0.67", port);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    // Make "7" has no protocol, so the thread must send nothing.
    Agent agent("7", port);
    ASSERT_TRUE(agent.start());
    for (const char *cmd : {"0", "1", "2", "3"})
        agent.unit.inTask(request(cmd, {"127.0.0.67"}));
    // SendMsg refuses with an unknown make even when given a well-formed frame.
    EXPECT_FALSE(agent.thread->SendMsg("127.0.0.67", "A000A903FE"));
    EXPECT_FALSE(sim.nextReceived(1500ms).has_value());
    // The requests are still taken from the queue (Count is 0) even though none was sent.
    EXPECT_EQ(agent.unit.Count(), 0u);
}

TEST(SequencerControl, MalformedRequestsAreDroppedAndTheNextIsSent)
{
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess sim("3", "127.0.0.68", port);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    Agent agent("3", port);
    ASSERT_TRUE(agent.start());
    // Covers empty text, non-JSON, a top-level array, a missing or empty ip list, ip given as a
    // string, a missing cmd, non-string ip entries and truncated JSON.
    for (const char *bad : {"", "not json", "[]", R"({"cmd":"0"})", R"({"cmd":"0","ip":[]})",
                            R"({"cmd":"0","ip":"127.0.0.68"})", R"({"ip":["127.0.0.68"]})",
                            R"({"cmd":"0","ip":[5,null,{}]})", R"({"cmd":"0","ip":["127.0.0.68"])"})
        agent.unit.inTask(bad);
    agent.unit.inTask(request("0", {"127.0.0.68"}));
    const auto got = sim.nextReceived();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["hex"], "A000A903FE");
    // The 500 ms silence shows that none of the bad requests produced a late frame; only the valid
    // one was sent.
    EXPECT_FALSE(sim.nextReceived(500ms).has_value());
}

TEST(SequencerControl, LimitedBroadcastGoesToTheDeploymentsAddress)
{
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess sim("4", "127.0.0.69", port);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    Agent agent("4", port);
    // Stands in for the venue's broadcast address: a loopback address the
    // simulator can bind, so the test sees where the datagram went.
    agent.settings.broadcastAddress = "127.0.0.69";
    ASSERT_TRUE(agent.start());
    // A request aimed at the limited broadcast address must be sent to the configured broadcast
    // address instead.
    agent.unit.inTask(request("1", {"255.255.255.255"}));
    const auto got = sim.nextReceived();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["hex"], "28");
}

struct AnnouncementCase {
    const char *name;
    // The configured list; the simulator's MAC is 0211223344AA.
    std::string list;
    // Which endpoint hears the announcement.
    bool setToolPort;
    // What the device should receive: "", "ack" or "set-ip".
    std::string answer;
};

// Test names say the case; the bytes of the row would only clutter the log.
void PrintTo(const AnnouncementCase &c, std::ostream *os)
{
    *os << c.name;
}

// Parameterised over the rows below; each row starts a fresh agent and simulator.
class LeiShiAnnouncement : public ::testing::TestWithParam<AnnouncementCase> {};

TEST_P(LeiShiAnnouncement, AnsweredOnlyForAConfiguredMac)
{
    const AnnouncementCase &c = GetParam();
    const int port = ktv::test::freeUdpPort();
    Agent agent("1", port);
    ASSERT_TRUE(agent.start());
    // The list is loaded after the thread starts, which is the same order used when a page pushes
    // it.
    ASSERT_TRUE(agent.unit.refShiXuQiList(c.list));

    const int agentPort = c.setToolPort ? agent.thread->setToolPort() : agent.thread->mainPort();
    // The simulator starts after the agent is listening, so its announcement to the chosen port is
    // not lost.
    SequencerSimProcess sim("1", "127.0.0.70", port,
                            {"--mac", "0211223344AA", c.setToolPort ? "--set-tool-announce" : "--announce",
                             "127.0.0.1:" + std::to_string(agentPort)});
    ASSERT_TRUE(sim.start()) << sim.lastError();

    // When no answer is expected, one second of silence is enough; an answer gets up to five
    // seconds.
    const auto got = sim.nextReceived(c.answer.empty() ? 1000ms : 5000ms);
    if (c.answer.empty()) {
        // gtest evaluates the streamed message only when the check fails, so got is dereferenced
        // only when it holds a value.
        EXPECT_FALSE(got.has_value()) << got->dump();
        return;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["event"], c.answer);
    // The acknowledgement leaves from the main port, and it carries the MAC from the announcement.
    if (c.answer == "ack") {
        EXPECT_EQ((*got)["hex"], "55AA04070211223344AAFF");
        EXPECT_EQ(from(*got), "127.0.0.1:" + std::to_string(agent.thread->mainPort()));
    } else {
        // An assignment carries the configured address in dotted form, with the netmask, gateway
        // and server values the thread sends.
        EXPECT_EQ((*got)["ip"], "192.168.1.10");
        EXPECT_EQ((*got)["netmask"], "255.255.0.0");
        EXPECT_EQ((*got)["gateway"], "0.0.0.0");
        EXPECT_EQ((*got)["server"], "127.0.0.1");
        // An assignment leaves from the set-tool port even when the announcement arrived on the
        // main port.
        EXPECT_EQ(from(*got), "127.0.0.1:" + std::to_string(agent.thread->setToolPort()));
    }
    // Neither answer to an announcement produces a state report.
    EXPECT_FALSE(agent.reports.next(200ms).has_value());
}

// The name lambda turns each row's name into the test suffix; the ack row's lowercase MAC still
// matches the uppercase announced one.
INSTANTIATE_TEST_SUITE_P(
    Sequencer, LeiShiAnnouncement,
    ::testing::Values(
        AnnouncementCase{"UnknownMacIgnored", R"([{"sxqMac":"0211223344AB","sxqIp":"C0A8010A"}])", false, ""},
        AnnouncementCase{"EmptyListIgnored", "[]", false, ""},
        AnnouncementCase{"OwnAddressAcknowledged", R"([{"sxqMac":"0211223344aa","sxqIp":"7F000046"}])", false,
                         "ack"},
        AnnouncementCase{"OtherAddressAssigned", R"([{"sxqMac":"0211223344AA","sxqIp":"C0A8010A"}])", false,
                         "set-ip"},
        AnnouncementCase{"SetToolAnnouncementAssigned", R"([{"sxqMac":"0211223344AA","sxqIp":"C0A8010A"}])", true,
                         "set-ip"},
        AnnouncementCase{"SetToolUnknownMacIgnored", R"([{"sxqMac":"021122334400","sxqIp":"C0A8010A"}])", true,
                         ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct GarbageCase {
    const char *name;
    std::string make;
    std::string simAddress;
    // Datagrams (hexadecimal) the listeners must shrug off.
    std::vector<std::string> garbage;
    // A good state reply afterwards and its report.
    std::string reply;
    std::string report;
};

// Test names say the case; the bytes of the row would only clutter the log.
void PrintTo(const GarbageCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListenerSurvives : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(ListenerSurvives, MalformedDatagramsAndAThrowingReceiver)
{
    const GarbageCase &c = GetParam();
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess sim(c.make, c.simAddress, port);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    Agent agent(c.make, port);
    ASSERT_TRUE(agent.start());
    // A configured MAC is loaded, so the silence checked at the end comes from rejecting the
    // datagrams, not from an empty list.
    ASSERT_TRUE(agent.unit.refShiXuQiList(R"([{"sxqMac":"0211223344AA","sxqIp":"C0A8010A"}])"));

    // A copy, so the three shared garbage datagrams can be added to the make's own.
    std::vector<std::string> garbage = c.garbage;
    garbage.push_back("");                   // empty datagram
    // 4000 hex characters of 'F' are 2000 bytes of 0xFF.
    garbage.push_back(std::string(4000, 'F')); // 2000 bytes of FF
    garbage.push_back("00");
    for (const std::string &hex : garbage) {
        simSend(sim, agent.thread->mainPort(), hex);
        // For make "1" the set-tool listener must survive the same garbage.
        if (c.make == "1")
            simSend(sim, agent.thread->setToolPort(), hex);
    }
    // A receiver that throws costs that one report, not the listener.
    agent.throwOnNextReport = true;
    // The same reply is sent twice: the first report throws in the callback and is lost, and the
    // second must still arrive.
    simSend(sim, agent.thread->mainPort(), c.reply);
    simSend(sim, agent.thread->mainPort(), c.reply);
    EXPECT_EQ(agent.reports.next(), c.report);
    // Exactly one report: the garbage produced none, and the reply that met the throw was not
    // delivered later.
    EXPECT_FALSE(agent.reports.next(300ms).has_value());
    // Nothing of the garbage was answered.
    EXPECT_FALSE(sim.nextReceived(300ms).has_value());
}

// The BoRui row includes the outgoing query frame and a LeiShi reply; neither may be taken as a
// BoRui state reply.
INSTANTIATE_TEST_SUITE_P(
    Sequencer, ListenerSurvives,
    ::testing::Values(
        GarbageCase{"LeiShi", "1", "127.0.0.71",
                    {"55AA03", "55AA0307021122", "55AA0307", "55AA0107021122", "55AA0503", "55AA0211"},
                    "55AA05030101FF", R"({"ip":"127.0.0.71","path1":"1"})"},
        GarbageCase{"MoFei", "2", "127.0.0.72",
                    {"7B224348537461223A22", "5B5D", "FFFE7B7D", "007B7D", "7B2243485374612240"},
                    // {"CHSta":"01","ACSta":"2"}
                    "7B224348537461223A223031222C224143537461223A2232227D",
                    R"({"ip":"127.0.0.72","gear":"2","path1":"0","path2":"1"})"},
        GarbageCase{"BoRui", "3", "127.0.0.73", {"A0A900", "A0", "A000A903FE", "55AA05030101FF"},
                    "A0A90003080100000000000001FE",
                    R"({"ip":"127.0.0.73","path1":"1","path2":"0","path3":"0","path4":"0","path5":"0",)"
                    R"("path6":"0","path7":"0","path8":"1"})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SequencerControl, RestartedThreadBindsTheSamePorts)
{
    const int port = ktv::test::freeUdpPort();
    SequencerSimProcess sim("1", "127.0.0.74", port);
    ASSERT_TRUE(sim.start()) << sim.lastError();
    Agent agent("1", port);
    ASSERT_TRUE(agent.start());
    // Noted before restarting; the listen port was chosen once, in the Agent constructor.
    const int mainPort = agent.thread->mainPort();
    // A page reload: the old thread stops and closes before the new binds.
    ASSERT_TRUE(agent.start());
    // The same port can be bound again only because the old thread has closed its socket.
    EXPECT_EQ(agent.thread->mainPort(), mainPort);
    agent.unit.inTask(request("1", {"127.0.0.74"}));
    ASSERT_TRUE(sim.nextReceived().has_value());
    EXPECT_EQ(agent.reports.next(), R"({"ip":"127.0.0.74","path1":"1"})");
}

TEST(SequencerControl, RepeatedAnnouncementsAssignAtMostOncePerInterval)
{
    const int port = ktv::test::freeUdpPort();
    Agent agent("1", port);
    // One second between assignments, while the simulator announces every 100 ms.
    agent.settings.assignmentInterval = 1000ms;
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.unit.refShiXuQiList(R"([{"sxqMac":"0211223344AA","sxqIp":"C0A8010A"}])"));
    // A flood of announcements, ten a second.
    SequencerSimProcess sim("1", "127.0.0.75", port,
                            {"--mac", "0211223344AA", "--announce-every", "100", "--announce",
                             "127.0.0.1:" + std::to_string(agent.thread->mainPort())});
    ASSERT_TRUE(sim.start()) << sim.lastError();

    const auto first = sim.nextReceived();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["event"], "set-ip");
    const auto firstAt = std::chrono::steady_clock::now();
    const auto second = sim.nextReceived(3s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["event"], "set-ip");
    // The second assignment must come at least 800 ms after the first; the 200 ms under the
    // interval allows for timing between the two receive points.
    EXPECT_GE(std::chrono::steady_clock::now() - firstAt, 800ms);
}

TEST(SequencerControl, AMoFeiReplyWithTooManyChannelsIsDroppedAndLoggedOncePerEpisode)
{
    ktv::test::TempDir dir;
    // The daily log goes to a temporary directory so the test can read back what the thread
    // logged.
    ktv::startDailyLog(dir.path());
    Agent agent("2", ktv::test::freeUdpPort());
    ASSERT_TRUE(agent.start());
    ktv::UdpEndpoint device;
    ASSERT_TRUE(device.open("127.0.0.1", 0, false, nullptr, "test device").has_value());
    auto reply = [](std::size_t channels) {
        return R"({"CHSta":")" + std::string(channels, '1') + R"(","ACSta":"2"})";
    };

    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(device.sendTo(reply(kMaxMoFeiChannels + 1), "127.0.0.1", agent.thread->mainPort()));
    ASSERT_TRUE(device.sendTo(reply(2), "127.0.0.1", agent.thread->mainPort()));
    // The listener goes on: the normal reply after them is reported as ever.
    EXPECT_EQ(agent.reports.next(), R"({"ip":"127.0.0.1","gear":"2","path1":"1","path2":"1"})");
    EXPECT_FALSE(agent.reports.next(300ms).has_value());
    // Both oversized replies are counted even though the log line is written once.
    EXPECT_EQ(agent.thread->oversizedReports(), 2u);
    // The thread is stopped and the log closed before the files are read, so no write can arrive
    // after the read.
    agent.thread->Stop();
    ktv::stopDailyLog();

    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        log += ktv::fromAnsi(ktv::test::readFile(entry.path()));
    const std::string line = "MoFei state reply over " + std::to_string(kMaxMoFeiChannels) + " channels (127.0.0.1)";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // find equal to rfind means the line appears exactly once, although two oversized replies
    // arrived in the same episode.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}
