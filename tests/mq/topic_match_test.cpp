/*
 * Checks two matchers for "+" and "#" wildcards against tables of filter, topic and expected
 * result. They disagree on some of the same inputs: MatchesTopicFilter accepts "data" for "data/#"
 * and an empty last level for "data/+", while mqttMatch rejects both. One cannot replace the other
 * without changing which topics match.
 */
#include "sdk/mq/topic_match.h"

#include <gtest/gtest.h>

namespace rowcast::mq {
namespace {

struct MatchCase {
  const char* filter;
  const char* topic;
  bool want;
};

TEST(TopicMatchTest, MqttFilterFollowsTheBrokersRule) {
  const MatchCase cases[] = {
      {"data/+/#", "data/p1/t1/d1", true},
      {"data/#", "data", true},
      {"data/+", "data/", true},
      {"data/+", "data/p1/t1", false},
      {"+/p1", "$SYS/p1", false},
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/#/b", "a/x/b", false},  // an invalid filter matches nothing
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchesTopicFilter(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
  }
}

// In these cases "#" behaves like ".*" and "+" like "[^/]+". So "data/#" needs the slash and
// rejects "data", while "a#" runs across slashes and accepts "a/b/c".
TEST(TopicMatchTest, KafkaPatternIsARegularExpression) {
  const MatchCase cases[] = {
      {"data/+/#", "data/p1/t1/d1", true},
      {"data/#", "data/p1", true},
      {"data/#", "data/", true},
      {"data/#", "data", false},
      {"data/+", "data/", false},  // "+" is one non-empty level
      {"data/+", "data/p1/t1", false},
      {"data/+/t1", "data/p1/t1", true},
      {"logs/logs", "logs/logs", true},
      {"a.b", "axb", true},  // "." keeps its meaning
      {"a#", "a/b/c", true},
      {"#", "", true},
      {"data", "xdata", false},  // the whole text must match
      {"data", "datax", false},
      {"a(", "a(", false},  // does not compile: matches nothing
      {"+", "$SYS", true},
      {"data/#", "data/p\xff\xfe", true},  // bytes that are not UTF-8
      {"data/+/d1", "data/\xc3/d1", true},
      {"data/\xff", "data/\xff", true},
      {"data/项目/+", "data/项目/设备", true},
      {"data/项目/+", "data/项目", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(mqttMatch(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
  }
  // Tells a pattern that failed to compile from one that merely did not match; mqttMatch returns
  // false for both.
  EXPECT_FALSE(TopicPattern("a(").valid());
  EXPECT_TRUE(TopicPattern("data/+/#").valid());
}

}  // namespace
}  // namespace rowcast::mq
