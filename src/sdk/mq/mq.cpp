/*
 * Serves the generic queue calls from a fixed table of back ends: a type text is looked up there,
 * and the row found supplies the factory or the separator. Creation, separator query and type
 * check share that lookup, so they accept the same spellings. No state is kept between calls.
 */
#include "sdk/mq/mq.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>

#include "sdk/base/ascii.h"
#include "sdk/mq/amqp/queue.h"
#include "sdk/mq/backend.h"
#include "sdk/mq/kafka/queue.h"
#include "sdk/mq/mqtt/queue.h"

namespace rowcast::mq {

namespace {

// The back ends, in the order of their settings keys and of the table in mq.h.
constexpr const Backend* kBackends[] = {&kMqttBackend, &kAmqpBackend, &kKafkaBackend};

// Ignores case, so "Kafka" finds the kafka row; null means no row matched, and callers must test
// for it before using the result.
const Backend* BackendOf(std::string_view type) {
  for (const Backend* backend : kBackends) {
    if (ascii::EqualFold(backend->type, type)) return backend;
  }
  return nullptr;
}

// The types there are, as in "mqtt, rabbit or kafka", each between `quote`s.
std::string TypeList(std::string_view quote) {
  std::string list;
  for (std::size_t i = 0; i < std::size(kBackends); ++i) {
    // With three rows, i = 1 adds ", " and i = 2, the last, adds " or ".
    if (i > 0) list += i + 1 == std::size(kBackends) ? " or " : ", ";
    list += fmt::format("{}{}{}", quote, kBackends[i]->type, quote);
  }
  return list;
}

}  // namespace

Result<Queue> NewMQ(const Config& config) {
  const Backend* backend = BackendOf(config.Type);
  if (backend == nullptr) return Fail("未知mq类型");
  // Runs before make, so a bad buffer setting fails before any back end is started.
  if (Status s = CheckBuffer(config.Buffer); !s) return Fail(s.error());
  return backend->make(config);
}

// WhenFull must match exactly, case included, even when no directory is set; MaxBytes is checked
// only with a store on disk.
Status CheckBuffer(const BufferConfig& buffer) {
  if (buffer.WhenFull != "dropOldest" && buffer.WhenFull != "block")
    return Fail(fmt::format("mq.buffer.whenFull 无效: \"{}\" (应为 dropOldest 或 block)", buffer.WhenFull));
  // A store that can hold nothing would give up, or hold up, every publish.
  if (buffer.OnDisk() && buffer.MaxBytes == 0) return Fail("mq.buffer.maxBytes 无效: 0 (应大于 0)");
  return {};
}

void DescribeKeys(Config& c, const settings::KeyVisit& key) {
  const std::string types = TypeList("`");
  key({"mq.type", ROWCAST_KEY_FIELD("MQ.", c, Type), "mqtt", types});
  key({"mq.timeout", ROWCAST_KEY_FIELD("MQ.", c, Timeout), "60s", "deadline of each publish"});
  key({"mq.buffer.dir", ROWCAST_KEY_FIELD("MQ.", c, Buffer.Dir), "",
       "directory of the store on disk where publishes wait while the broker cannot take them, kept across "
       "restarts; empty: they wait in memory, bounded by the back end's bufferSize"});
  // 1073741824 is 1 << 30, the initial value of BufferConfig::MaxBytes; keep the two equal.
  key({"mq.buffer.maxBytes", ROWCAST_KEY_FIELD("MQ.", c, Buffer.MaxBytes), "1073741824",
       "bound of the store's files, bytes"});
  key({"mq.buffer.whenFull", ROWCAST_KEY_FIELD("MQ.", c, Buffer.WhenFull), "dropOldest",
       "a full store: `dropOldest` gives up its oldest messages (counted as dropped), `block` makes publishing "
       "wait"});
  for (const Backend* backend : kBackends) backend->keys(c, key);
}

Result<char> TopicSeparator(std::string_view type) {
  const Backend* backend = BackendOf(type);
  if (backend == nullptr) return Fail("未知mq类型");
  return backend->separator;
}

// A type accepted here can still fail in NewMQ, which also checks the buffer and connects.
Status CheckType(std::string_view type) {
  if (BackendOf(type) != nullptr) return {};
  return Fail(fmt::format("未知mq类型: \"{}\"; mq.type is {}", type, TypeList("")));
}

}  // namespace rowcast::mq
