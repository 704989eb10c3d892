// The agent's window in this process, before it is shown (no browser, no
// login): what each command of its page does, and the text of the message
// its "print" posts.

#include "agent/TfrmMain.h"

#include "support/EventLoopWait.h"
#include "support/LocalDeployment.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace ktv;
using namespace std::chrono_literals;
using ktv::test::spin;
using ktv::test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// The printer settings every window is made with; the "print" row expects this same object back,
// unchanged, under "printer" in the posted message.
const Json kPrinter = {{"ID", "P-1"}, {"Mode", "1"}, {"IP", "127.0.0.2"}};
// A sequencer command for "controlShiXuQi": command "1" to one address. No row expects it queued,
// since the window has no control thread yet.
const std::string kSwitchOn = R"({"cmd":"1","ip":["127.0.0.71"]})";

// Builds a fresh agent window over a temporary program folder and a local deployment. sysset is a
// member that the window is given, so a test can still change the settings after the window is
// made.
class AgentWindowTest : public ::testing::Test {
protected:
    std::unique_ptr<agent::TfrmMain> makeWindow()
    {
        // initPara runs first, so the Print assignment after it wins and the window always sees
        // kPrinter, whatever initPara left there.
        sysset.initPara(deployment);
        sysset.Print = kPrinter;
        agent::TfrmMainSetup setup;
        setup.programFolder = folder.path();
        return std::make_unique<agent::TfrmMain>(sysset, deployment, std::move(setup));
    }

    TempDir folder;
    DeploymentSettings deployment = ktv::test::localDeployment();
    TSysset sysset;
};

TEST_F(AgentWindowTest, EachCommandOfThePageDoesItsOwnThingOrNothing)
{
    // One row per command: its arguments and what it must leave behind. printMessage holds the
    // expected message text, or nothing when no message may be posted.
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::size_t queued;                // sequencer commands waiting
        std::optional<Json> printMessage;  // the 0x724 text, or none posted
        bool exits;
    };
    const Json printContent = Json::array({{{"type", "text"}, {"value", "开机"}}});
    const std::vector<Row> rows{
        // No control thread before the page's make is known: not queued.
        {"controlShiXuQi", {kSwitchOn}, 0, std::nullopt, false},
        {"setShiXuQiList", {R"([{"mac":"AA","ip":"127.0.0.71"}])"}, 0, std::nullopt, false},
        {"print", {printContent.dump()}, 0, Json{{"printer", kPrinter}, {"printContent", printContent.dump()}}, false},
        {"print", {}, 0, std::nullopt, false},
        {"shuaKaPrint", {"G1", "{}"}, 0, std::nullopt, false},
        {"getNoPrintList", {"1"}, 0, std::nullopt, false},
        {"printChuPinDan", {"{}"}, 0, std::nullopt, false},
        {"printSettle", {"{}"}, 0, std::nullopt, false},
        {"printVipRecharge", {"{}"}, 0, std::nullopt, false},
        {"printCredit", {"{}"}, 0, std::nullopt, false},
        {"printTaiPiao", {"{}"}, 0, std::nullopt, false},
        {"printMakeup", {"{}"}, 0, std::nullopt, false},
        {"sendRoomCaption", {"{}"}, 0, std::nullopt, false},
        // Not the agent's: ignored.
        {"playSound", {"欢迎"}, 0, std::nullopt, false},
        {"shutdown", {}, 0, std::nullopt, false},
        {"exitApp", {}, 0, std::nullopt, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own window, so commands queued or messages posted by one row cannot be
        // counted under the next.
        auto window = makeWindow();
        QSignalSpy messages(window.get(), &agent::TfrmMain::windowMessage);
        window->pageCommand(row.name, row.args);
        // Gives the event loop 50 ms, so that any message the command posts reaches the spy before
        // it is read.
        spin(50ms);
        EXPECT_EQ(window->controlTask().Count(), row.queued);
        // No row may leave anything in the list, the "setShiXuQiList" row included.
        EXPECT_EQ(window->controlTask().listSize(), 0u);
        EXPECT_EQ(window->exiting(), row.exits);
        if (row.printMessage) {
            ASSERT_EQ(messages.count(), 1);
            EXPECT_EQ(messages.at(0).at(0).toInt(), 0x724);
            // The second signal argument is parsed before comparing, so the dump's spacing does
            // not matter; keys still compare in order, since Json is ordered_json.
            EXPECT_EQ(Json::parse(messages.at(0).at(1).toString().toStdString()), *row.printMessage);
        } else {
            EXPECT_EQ(messages.count(), 0);
        }
    }
}

TEST_F(AgentWindowTest, PrintSaysNothingWithoutTheLoginsPrinterSettings)
{
    const std::string content = R"([{"type":"text"}])";
    // printMessage gives nothing for null or empty printer settings, or for a null content
    // pointer. With both present it gives the dump of {"printer", "printContent"}, with the
    // content as a string.
    EXPECT_FALSE(agent::printMessage(Json(), &content).has_value());
    EXPECT_FALSE(agent::printMessage(Json::object(), &content).has_value());
    EXPECT_FALSE(agent::printMessage(kPrinter, nullptr).has_value());
    EXPECT_EQ(agent::printMessage(kPrinter, &content),
              Json({{"printer", kPrinter}, {"printContent", content}}).dump());

    auto window = makeWindow();
    // Print is cleared after the window is made. The command reads the shared settings when it
    // runs, so the "print" below must post nothing.
    sysset.Print = Json();
    QSignalSpy messages(window.get(), &agent::TfrmMain::windowMessage);
    window->pageCommand("print", {content});
    spin(50ms);
    EXPECT_EQ(messages.count(), 0);
}

TEST_F(AgentWindowTest, SetLoginUserNameIsKept)
{
    auto window = makeWindow();
    window->pageCommand("setLoginUserName", {"收银员01"});
    // Checked without spinning the event loop, so the name must be stored by the time pageCommand
    // returns.
    EXPECT_EQ(sysset.loginUserName, "收银员01");
}

} // namespace
