// The sequencer agent `shixuqi` end to end: the real program against the
// replacement cloud, the broker and the sequencer simulator. It logs in as
// the demo venue's sequencer PC, learns the make, loads the sequencer page
// and carries the page's command to the sequencer and the sequencer's state
// back to the page; it pings, and leaves in order on SIGTERM. The fatal
// cases of its login end the program with their message. On the LAN it
// announces itself on the agent's own port, where a new sequencer PC
// registers itself through the venue's running agent.

#include "TerminalWorld.h"

#include "foundation/JsonValue.h"
#include "support/BroadcastListener.h"
#include "support/SequencerSimProcess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace ktv::test;

inline constexpr const char *kAgentMac = "02:4B:54:56:00:12";
inline constexpr const char *kSetTopBoxMac = "02:4B:54:56:00:FF";
// The sequencer's own address; its port is a free one of this run.
inline constexpr const char *kSequencerIp = "127.0.0.71";

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.start();
        ASSERT_FALSE(HasFatalFailure());
    }

    // The agent with every port of its LAN and its sequencers moved to free
    // ones of this run; the sequencer simulator listens at `sequencerPort`.
    CashProcess::Options agentOptions(const std::string &mac, int sequencerPort) const
    {
        CashProcess::Options o = world.terminal(mac);
        o.deployment["agentLanUdpPort"] = freeUdpPort();
        o.deployment["sequencerListenPort"] = freeUdpPort();
        o.deployment["sequencerSendPort"] = sequencerPort;
        o.deployment["sequencerSetToolListenPort"] = freeUdpPort();
        o.deployment["sequencerSetToolSendPort"] = sequencerPort;
        return o;
    }

    std::vector<Json> received(const std::string &kind, const std::string &path) const
    {
        std::vector<Json> out;
        const auto reply = world.cloud->adminGet("/received?kind=" + kind + "&path=" + path);
        for (const auto &r : reply.json["data"])
            out.push_back(r);
        return out;
    }

    Json pageCall(const std::string &fn, const Json &args)
    {
        const auto after = world.cloud->lastRecordId();
        EXPECT_EQ(world.cloud->pageCall(kAgentMac, fn, args).json.value("err", ""), "0");
        return world.cloud
            ->waitPageLog(
                kAgentMac,
                [&](const Json &e) { return e.value("event", "") == "call" && e.value("fn", "") == fn; }, 20s,
                after)
            .value_or(Json::object());
    }

    TerminalWorld world;
};

TEST_F(AgentTest, LogsInLoadsTheSequencerPageAndCarriesCommandsAndReports)
{
    const int sequencerPort = freeUdpPort();
    SequencerSimProcess sequencer("1", kSequencerIp, sequencerPort);
    ASSERT_TRUE(sequencer.start()) << sequencer.lastError();

    AgentProcess agent(agentOptions(kAgentMac, sequencerPort));
    ASSERT_TRUE(agent.start()) << agent.lastError();
    const Json load = TerminalWorld::waitPageReady(agent, *world.cloud, kAgentMac);
    ASSERT_FALSE(HasFatalFailure());

    // The sequencer page, told the token, API path and broker, with the
    // agent's own native object.
    const std::string href = load.value("href", "");
    EXPECT_NE(href.find("/shixuqi/v1/dist/index.html?token="), std::string::npos) << href;
    EXPECT_NE(href.find("&API=PROD&MQTT_Host="), std::string::npos) << href;
    const Json functions = load.value("functions", Json::array());
    ASSERT_NE(std::find(functions.begin(), functions.end(), "controlShiXuQi"), functions.end()) << load.dump();
    EXPECT_EQ(std::find(functions.begin(), functions.end(), "getVer"), functions.end()) << functions;
    // The demo page names the agent, not a device type of the terminal, in
    // what it reports and on the screen.
    EXPECT_EQ(load.value("program", ""), "shixuqi") << load.dump();
    EXPECT_FALSE(load.contains("type")) << load.dump();
    EXPECT_EQ(load.value("label", ""), "时序器代理 (shixuqi)") << load.dump();

    // The login as the agent's product, and the make from the parameter.
    const auto redirects = received("call", "/redirect");
    ASSERT_FALSE(redirects.empty());
    EXPECT_EQ(redirects.front()["body"].value("SPD_ID", ""), "SXQ_EXE");
    const auto params = received("call", "/system/syspara/list");
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params.front()["body"], Json({{"SP_ID", "ShiXuQi"}}));
    EXPECT_EQ(pageCall("getSXQType", Json::array()).value("result", ""), "1");
    EXPECT_EQ(pageCall("getCSID", Json::array()).value("result", ""), kVenueId);

    // A typed login pings at once.
    const auto pings = received("ping", "/ping");
    ASSERT_FALSE(pings.empty());
    EXPECT_EQ(pings.front()["body"], Json({{"Mac", kAgentMac}}));

    // The page's switch reaches the sequencer; its state reaches the page.
    const auto after = world.cloud->lastRecordId();
    pageCall("controlShiXuQi", Json::array({Json({{"cmd", "1"}, {"ip", Json::array({kSequencerIp})}}).dump()}));
    const auto got = sequencer.nextReceived(10s);
    ASSERT_TRUE(got.has_value()) << "the sequencer heard nothing";
    EXPECT_EQ((*got)["hex"], "55AA0604010101FF");
    const auto report = world.cloud->waitPageLog(
        kAgentMac, [](const Json &e) { return e.value("event", "") == "callback" && e.value("name", "") == "shixuqi"; },
        20s, after);
    ASSERT_TRUE(report.has_value()) << "no \"shixuqi\" callback";
    EXPECT_EQ((*report)["payload"], R"({"ip":"127.0.0.71","path1":"1"})");
    EXPECT_EQ((*report)["payloadType"], "string");

    // A report the sequencer sends while the agent closes must not hold up
    // the close sequence.
    ::kill(agent.process().pid(), SIGTERM);
    EXPECT_EQ(agent.waitForExit(60s), std::optional<int>(0)) << agent.stderrText();
    EXPECT_NE(agent.dailyLog().find("shixuqi ended"), std::string::npos) << agent.dailyLog();

    // The page's address carries the bearer token; what the agent writes
    // down (stdout, its daily log, stderr) names the page without it.
    const auto tokenAt = href.find("token=") + 6;
    const std::string pageToken = href.substr(tokenAt, href.find('&', tokenAt) - tokenAt);
    ASSERT_GE(pageToken.size(), 8u) << href;
    while (agent.process().readLine(2s)) {
    }
    const std::string printed = agent.process().linesRead();
    EXPECT_NE(printed.find("page loaded "), std::string::npos) << printed;
    EXPECT_NE(printed.find("/shixuqi/v1/dist/index.html?token=***&API=PROD&MQTT_Host="), std::string::npos) << printed;
    EXPECT_NE(agent.dailyLog().find("index.html?token=***&"), std::string::npos) << agent.dailyLog();
    for (const auto &[where, text] : {std::pair<const char *, std::string>{"stdout", printed},
                                      {"daily log", agent.dailyLog()},
                                      {"stderr", agent.stderrText()}}) {
        EXPECT_EQ(text.find(pageToken), std::string::npos) << where << " holds the token:\n" << text;
    }
}

TEST_F(AgentTest, APushLinkThatComesBackGivesThePageAFreshToken)
{
    AgentProcess agent(agentOptions(kAgentMac, freeUdpPort()));
    ASSERT_TRUE(agent.start()) << agent.lastError();
    TerminalWorld::waitPageReady(agent, *world.cloud, kAgentMac);
    ASSERT_FALSE(HasFatalFailure());
    const auto logins = received("login", "/oauth/device").size();
    const auto after = world.cloud->lastRecordId();

    world.broker.stop();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(world.broker.start()) << world.broker.lastError();

    const auto token = world.cloud->waitPageLog(
        kAgentMac, [](const Json &e) { return e.value("event", "") == "callback" && e.value("name", "") == "token"; },
        90s, after);
    ASSERT_TRUE(token.has_value()) << "no \"token\" callback after the link came back";
    const Json payload = ktv::parseJson((*token)["payload"].get<std::string>());
    EXPECT_FALSE(payload.value("token", "").empty()) << token->dump();
    EXPECT_GT(received("login", "/oauth/device").size(), logins) << "the token was not renewed";
}

TEST_F(AgentTest, FatalLoginCasesEndWithTheirMessage)
{
    struct Row {
        const char *name;
        const char *mac;
        const char *make; // the venue's "ShiXuQi" parameter; null: as in the fixture
        const char *message;
        bool asksForTheMake;
    };
    const Row rows[] = {
        {"set-top box", kSetTopBoxMac, nullptr, "该设备为包房机顶盒，不能用于时序器管理！", false},
        {"make not set", kAgentMac, "0", "系统设置-营业参数-时序器未设置，无法使用时序器管理模块！", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.make) {
            ASSERT_EQ(world.cloud->admin("/songsystem", {{"ShiXuQi", row.make}}).json.value("err", ""), "0");
        }
        const auto before = received("call", "/system/syspara/list").size();
        AgentProcess agent(agentOptions(row.mac, freeUdpPort()));
        ASSERT_TRUE(agent.start()) << agent.lastError();
        const auto line = agent.process().waitForLine("msgbox", kPageTimeout);
        ASSERT_TRUE(line.has_value()) << agent.stderrText();
        EXPECT_NE(line->find(row.message), std::string::npos) << *line;
        EXPECT_EQ(agent.waitForExit(60s), std::optional<int>(0)) << agent.stderrText();
        EXPECT_EQ(received("call", "/system/syspara/list").size() > before, row.asksForTheMake);
    }
}

TEST_F(AgentTest, TheMakeIsTakenWithoutBlanks)
{
    ASSERT_EQ(world.cloud->admin("/songsystem", {{"ShiXuQi", " 3 "}}).json.value("err", ""), "0");
    AgentProcess agent(agentOptions(kAgentMac, freeUdpPort()));
    ASSERT_TRUE(agent.start()) << agent.lastError();
    TerminalWorld::waitPageReady(agent, *world.cloud, kAgentMac);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(pageCall("getSXQType", Json::array()).value("result", ""), "3");
}

TEST_F(AgentTest, AnnouncesOnItsOwnPortWhereANewPcRegistersThroughTheVenuesAgent)
{
    // The agents' port and the terminals' port, each watched on the LAN.
    const int agentPort = freeUdpPort();
    const int terminalPort = freeUdpPort();
    BroadcastListener agentLan;
    BroadcastListener terminalLan;
    ASSERT_TRUE(agentLan.start("127.255.255.255", agentPort));
    ASSERT_TRUE(terminalLan.start("127.255.255.255", terminalPort));
    auto onLan = [&](const std::string &mac, int host) {
        CashProcess::Options o = agentOptions(mac, freeUdpPort());
        o.deployment["agentLanUdpPort"] = agentPort;
        o.lanUdpPort = terminalPort;
        o.deviceIp = world.block.at(host);
        return o;
    };

    AgentProcess running(onLan(kAgentMac, 21));
    ASSERT_TRUE(running.start()) << running.lastError();
    TerminalWorld::waitPageReady(running, *world.cloud, kAgentMac);
    ASSERT_FALSE(HasFatalFailure());

    // A PC the cloud does not know: its registration window asks the LAN.
    const std::string newPc = "02:4B:54:56:0A:98";
    AgentProcess fresh(onLan(newPc, 22));
    ASSERT_TRUE(fresh.start()) << fresh.lastError();
    ASSERT_TRUE(fresh.process().waitForLine("page loaded", kPageTimeout))
        << "the new PC did not get through its registration; stderr:\n" << fresh.stderrText();

    bool createdAsAgent = false;
    for (const auto &r : received("call", "/create/device"))
        createdAsAgent = createdAsAgent || (r["body"].value("Mac", "") == newPc && r["body"].value("Flag", "") == "12" &&
                                            r["body"].value("CS_ID", "") == kVenueId);
    EXPECT_TRUE(createdAsAgent) << "no agent registration of the new PC";
    EXPECT_FALSE(agentLan.requestsFrom(world.block.at(22), 0).empty()) << "no registration request on the agent's port";
    EXPECT_FALSE(agentLan.checksFrom(world.block.at(21)).empty()) << "no venue check on the agent's port";
    EXPECT_EQ(terminalLan.count(), 0u) << "the agents spoke on the terminals' port";
    EXPECT_FALSE(running.process().waitForLine("msgbox ", 0ms).has_value());
}

} // namespace
