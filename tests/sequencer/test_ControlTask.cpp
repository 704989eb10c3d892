// The agent's sequencer state shared by successive control threads: the
// request queue that refuses a request already waiting, and the configured
// sequencer list.

#include "sequencer/TControlTask.h"

#include <gtest/gtest.h>

using ktv::sequencer::TControlTask;

TEST(ControlTask, IdenticalWaitingRequestIsNotQueuedTwice)
{
    TControlTask unit;
    const std::string on = R"({"cmd":"1","ip":["10.0.0.5"]})";
    const std::string off = R"({"cmd":"3","ip":["10.0.0.5"]})";
    EXPECT_TRUE(unit.inTask(on));
    EXPECT_TRUE(unit.inTask(off));
    EXPECT_FALSE(unit.inTask(on));
    EXPECT_EQ(unit.Count(), 2u);
    EXPECT_EQ(unit.outTask(), on);
    // Once taken it may come again.
    EXPECT_TRUE(unit.inTask(on));
    EXPECT_EQ(unit.outTask(), off);
    EXPECT_EQ(unit.outTask(), on);
    EXPECT_EQ(unit.outTask(), "");
}

TEST(ControlTask, SequencerListReplacedOnlyByAnArray)
{
    TControlTask unit;
    ASSERT_TRUE(unit.refShiXuQiList(
        R"([{"sxqMac":"0211223344aa","sxqIp":"c0a8010a"},{"sxqMac":"02112233BB01","sxqIp":"C0A8010B"}])"));
    EXPECT_EQ(unit.configuredIp("0211223344AA"), "C0A8010A");
    EXPECT_EQ(unit.configuredIp("0211223344aa"), "C0A8010A");
    EXPECT_EQ(unit.configuredIp("02112233bb01"), "C0A8010B");
    EXPECT_FALSE(unit.configuredIp("02112233BB02").has_value());

    for (const char *notAList : {"", "{}", R"({"sxqMac":"0211223344AA","sxqIp":"C0A8010A"})", "[1,", "null"}) {
        EXPECT_FALSE(unit.refShiXuQiList(notAList)) << notAList;
        EXPECT_EQ(unit.listSize(), 2u) << notAList;
    }

    // Elements that could not make a well-formed assignment are left out;
    // the rest replace the whole list.
    ASSERT_TRUE(unit.refShiXuQiList(R"([{"sxqMac":"0211223344AA","sxqIp":"192.168.1.10"},
                                        {"sxqMac":"02112233","sxqIp":"C0A8010A"},
                                        {"sxqMac":"0211223344ZZ","sxqIp":"C0A8010A"},
                                        "0211223344AA=C0A8010A",
                                        {"sxqMac":"02112233CC01","sxqIp":"0A000005"}])"));
    EXPECT_EQ(unit.listSize(), 1u);
    EXPECT_FALSE(unit.configuredIp("0211223344AA").has_value());
    EXPECT_EQ(unit.configuredIp("02112233CC01"), "0A000005");

    ASSERT_TRUE(unit.refShiXuQiList("[]"));
    EXPECT_EQ(unit.listSize(), 0u);
}
