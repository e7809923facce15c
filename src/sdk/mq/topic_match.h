// Topic-filter matching for subscriptions whose messages are filtered on this
// side rather than by the broker.
//
// Two rules are offered, because the back ends promise different ones:
//  - MatchesTopicFilter: the MQTT broker's rule. "+" is exactly one level
//    (possibly empty), "#" as the last level is any number of levels,
//    including none ("a/#" matches "a"); topics starting with "$" do not
//    match a leading wildcard.
//  - TopicPattern / mqttMatch: the Kafka back end's rule, a regular
//    expression made from the filter. "+" becomes "[^/]+" (one non-empty
//    level), "#" becomes ".*" (any text, slashes included, where it stands:
//    "data/#" matches "data/" and "data/p1" but not "data"); nothing else is
//    escaped, so other characters keep their regular-expression meaning (a
//    "." matches any byte). The whole topic must match. Filter and topic are
//    taken as bytes, UTF-8 or not. A filter that does not compile (RE2
//    syntax) matches nothing.
//
// Pure functions and an immutable value; callable from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace rowcast::mq {

// Whether `topic` matches the MQTT subscription `filter`. An invalid filter
// matches nothing.
bool MatchesTopicFilter(const std::string& filter, const std::string& topic);

// A Kafka-side filter compiled once, for matching every message of a
// subscription.
class TopicPattern {
 public:
  explicit TopicPattern(std::string_view filter);
  ~TopicPattern();
  TopicPattern(const TopicPattern&) = delete;
  TopicPattern& operator=(const TopicPattern&) = delete;

  bool Matches(std::string_view topic) const;
  // False when the filter did not compile; such a pattern matches nothing.
  bool valid() const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// TopicPattern(pattern).Matches(topic), compiling the pattern each time.
bool mqttMatch(std::string_view pattern, std::string_view topic);

}  // namespace rowcast::mq
