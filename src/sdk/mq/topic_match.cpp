/*
 * Decides whether a topic matches a subscription filter, either by asking libmosquitto or by
 * rewriting the filter into an anchored RE2 expression.
 */
#include "sdk/mq/topic_match.h"

#include <mosquitto.h>
#include <re2/re2.h>

namespace rowcast::mq {
namespace {

// "^" + filter with "+" -> "[^/]+" and "#" -> ".*" + "$".
std::string RegexFromFilter(std::string_view filter) {
  std::string re = "^";
  re.reserve(filter.size() + 16);
  // Works one character at a time: "data/+" becomes "^data/[^/]+$", so "data/p1" matches and
  // "data/" does not.
  for (char c : filter) {
    if (c == '+') {
      re += "[^/]+";
    } else if (c == '#') {
      re += ".*";
    } else {
      re += c;
    }
  }
  re += '$';
  return re;
}

}  // namespace

bool MatchesTopicFilter(const std::string& filter, const std::string& topic) {
  bool match = false;
  // The flag counts only after a success code, so a filter the library rejects gives false.
  return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &match) == MOSQ_ERR_SUCCESS && match;
}

TopicPattern::TopicPattern(std::string_view filter) {
  RE2::Options options;
  options.set_log_errors(false);
  // Kafka keys are bytes: a key that is not UTF-8 must still match "#".
  options.set_encoding(RE2::Options::EncodingLatin1);
  re_ = std::make_unique<RE2>(RegexFromFilter(filter), options);
}

// Defined here because the header only forward-declares RE2, and unique_ptr needs the complete
// type to delete it.
TopicPattern::~TopicPattern() = default;

bool TopicPattern::valid() const { return re_->ok(); }

bool TopicPattern::Matches(std::string_view topic) const {
  return re_->ok() && RE2::FullMatch(re2::StringPiece(topic.data(), topic.size()), *re_);
}

bool mqttMatch(std::string_view pattern, std::string_view topic) { return TopicPattern(pattern).Matches(topic); }

}  // namespace rowcast::mq
