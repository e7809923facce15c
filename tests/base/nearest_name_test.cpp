/*
 * Checks the edit distance between two names and the suggestion built on it for a mistyped name,
 * each with a table of cases.
 */
#include "sdk/base/nearest_name.h"

#include <gtest/gtest.h>

#include <vector>

namespace rowcast {
namespace {

TEST(EditDistanceTest, CountsSingleByteEditsIgnoringLetterCase) {
  struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},          {"", "abc", 3},         {"sql", "sqll", 1},     {"logicalUid", "LOGICALUID", 0},
      {"adress", "address", 1}, {"kitten", "sitting", 3}, {"mqtt.host", "mq.mqtt.host", 3},
  };
  // Each pair is measured both ways round, since the distance must not depend on the order of the
  // arguments.
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(NearestNameTest, SuggestsOnlyANameThatIsClose) {
  const std::vector<std::string> known = {"metrics.address", "mq.mqtt.host", "mq.rabbit.host", "sql", "logicalUid"};
  // Distance alone does not decide: mqtt.host is three edits from mq.mqtt.host and gets a
  // suggestion, while x is also three edits from sql and gets none.
  struct {
    const char* name;
    std::optional<std::string> nearest;
  } cases[] = {
      {"metrics.adress", "metrics.address"},
      {"mqtt.host", "mq.mqtt.host"},
      {"sqll", "sql"},
      {"logicalUld", "logicalUid"},
      {"LOGICALUID", std::nullopt},  // a known name, in another case: nothing to suggest
      {"completely.unrelated", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestName(c.name, known), c.nearest) << c.name;
}

}  // namespace
}  // namespace rowcast
