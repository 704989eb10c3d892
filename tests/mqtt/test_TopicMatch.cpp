// Topic filters as used when the session bounces its own publications.

#include "mqtt/TopicMatch.h"

#include <gtest/gtest.h>

namespace ktv {
namespace {

// One table row: a filter, a topic, and whether IsSubscribed must report that the topic matches
// the filter.
struct MatchCase {
    const char *filter;
    const char *topic;
    bool matches;
};

// Parameterised fixture, so each MatchCase runs and is reported as a test of its own.
class MqttTopicMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MqttTopicMatch, FollowsTheFilterRules)
{
    const MatchCase &c = GetParam();
    // The streamed text names the filter and topic, so a failing row identifies itself in the
    // output.
    EXPECT_EQ(IsSubscribed(c.filter, c.topic), c.matches) << "filter " << c.filter << " topic " << c.topic;
}

// Rows are named "Row" plus their zero-based position, so inserting a row renumbers every row
// after it. Among the rows: "+" takes exactly one level, even an empty one. "a/#" also matches "a"
// itself. Matching is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttTopicMatch,
    ::testing::Values(MatchCase{"a/+/c", "a/b/c", true}, MatchCase{"a/+/c", "a/b/c/d", false},
                      MatchCase{"a/+/c", "a//c", true}, MatchCase{"a/+/c", "a/b/d", false},
                      MatchCase{"a/#", "a", true}, MatchCase{"a/#", "a/b", true}, MatchCase{"a/#", "a/b/c", true},
                      MatchCase{"a/#", "b", false}, MatchCase{"a/#", "ab", false},
                      MatchCase{"#", "a", true}, MatchCase{"#", "a/b/c", true}, MatchCase{"#", "", true},
                      MatchCase{"#", "/print/1", true},
                      MatchCase{"a/b", "a/b", true}, MatchCase{"a/b", "a/b/c", false}, MatchCase{"a/b", "a", false},
                      MatchCase{"a/b", "A/b", false},
                      // Empty levels from leading, trailing and doubled slashes.
                      MatchCase{"/print/9", "/print/9", true}, MatchCase{"/print/9", "print/9", false},
                      MatchCase{"a/", "a", false}, MatchCase{"a/+", "a/", true},
                      MatchCase{"+/+", "/x", true},
                      // A "#" that is not last is an ordinary level.
                      MatchCase{"a/#/c", "a/b/c", false}, MatchCase{"a/#/c", "a/#/c", true},
                      MatchCase{"+", "a", true}, MatchCase{"+", "a/b", false}),
    [](const auto &info) { return "Row" + std::to_string(info.index); });

// SubTopics splits at every slash and keeps empty levels. "/a//b/" has four slashes, so it yields
// five levels, with the first, third and last empty. An empty topic is one empty level, not none.
TEST(MqttSubTopics, EmptyLevelsAreKept)
{
    EXPECT_EQ(SubTopics(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(SubTopics("/a//b/"), (std::vector<std::string_view>{"", "a", "", "b", ""}));
}

} // namespace
} // namespace ktv
