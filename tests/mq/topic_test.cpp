/*
 * Checks splitting a topic at a separator and joining segments back. Empty segments survive in
 * both directions, and the short joined form is compared both as a view and as a NUL-terminated
 * string.
 */
#include "sdk/mq/topic.h"

#include <gtest/gtest.h>

namespace rowcast::mq {
namespace {

TEST(TopicTest, Split) {
  struct Case {
    std::string topic;
    int n;
    std::vector<std::string> want;
  };
  // A positive n caps the number of pieces and the last one keeps the rest unsplit, so n=2 turns
  // a/b/c into a and b/c. -1 sets no cap, and 0 gives no pieces at all.
  const Case cases[] = {
      {"a/b/c", 2, {"a", "b/c"}},
      {"a/b/c", -1, {"a", "b", "c"}},
      {"a/b/c", 0, {}},
      {"a/b/c", 1, {"a/b/c"}},
      {"a/b/c", 3, {"a", "b", "c"}},
      {"a/b/c", 9, {"a", "b", "c"}},
      {"/a//", -1, {"", "a", "", ""}},
      {"", -1, {""}},
      {"", 2, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitTopic(c.topic, '/', c.n), c.want) << c.topic << " n=" << c.n;
  }
}

TEST(TopicTest, Join) {
  EXPECT_EQ(JoinTopic(std::vector<std::string>{"data", "p1", "t1", "d1"}, '/'), "data/p1/t1/d1");
  EXPECT_EQ(JoinTopic(std::vector<std::string>{"data", "p1"}, '.'), "data.p1");
  EXPECT_EQ(JoinTopic(std::vector<std::string>{}, '/'), "");
  EXPECT_EQ(JoinTopic(std::vector<std::string>{""}, '/'), "");
  EXPECT_EQ(JoinTopic(std::vector<std::string>{"", ""}, '/'), "/");
}

TEST(TopicTest, JoinedTopicInlineAndLong) {
  std::vector<std::string> shorter{"data", "p1", "t1", "d1"};
  JoinedTopic a(shorter, '/');
  EXPECT_EQ(a.view(), "data/p1/t1/d1");
  EXPECT_STREQ(a.c_str(), "data/p1/t1/d1");

  // Around the inline size: 255 fits inline with its NUL, 256 does not.
  for (std::size_t size : {JoinedTopic::kInlineSize - 1, JoinedTopic::kInlineSize, JoinedTopic::kInlineSize + 100}) {
    // "data/" takes 5 characters, so size - 5 more make the joined text exactly size long.
    std::vector<std::string> parts{"data", std::string(size - 5, 'x')};
    JoinedTopic t(parts, '/');
    std::string want = "data/" + std::string(size - 5, 'x');
    EXPECT_EQ(t.view(), want);
    EXPECT_EQ(std::string(t.c_str()), want);
  }
  JoinedTopic empty(std::vector<std::string>{}, '/');
  EXPECT_EQ(empty.view(), "");
  EXPECT_STREQ(empty.c_str(), "");
}

}  // namespace
}  // namespace rowcast::mq
