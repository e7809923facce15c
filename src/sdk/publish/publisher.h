// Publisher: the sample's route out. What a driver hands the host to publish
// becomes one JSON message on the queue:
//
//   WritePoints            one sample of one device  "data", project, table, device
//   WriteWarning           an alarm                  "warningStorage", project, table, device
//   WriteWarningRecovery   an alarm's recovery       "warningUpdate", project, table, device
//   LogDebug .. LogError   a driver log line         "logs", project, level word, table, device
//   Log                    a driver log line         "logs", topic
//
// It owns the previous-value cache of point publishing (ValueCache) and asks
// the host for the table of a device (the device-to-table cache of the
// latest Start configuration) when a sample or an alarm comes without one. Its operations are over
// three files: publisher.cpp (the object, the wait for what was published),
// points.cpp (samples), warnings.cpp (alarms, recoveries and log lines).
//
// Ownership: the host owns the Publisher; the queue, what the table lookup
// reads and the group id are the host's and must outlive it.
//
// Thread-safety: every operation may be called from any thread,
// concurrently. WritePoints is not reentrant: the conversion and the message
// text use per-thread scratch buffers (thread_local), so a call made on the
// same thread from inside one (a queue observer, say) would overwrite the
// sample under way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sdk/base/context.h"
#include "sdk/base/duration.h"
#include "sdk/base/error.h"
#include "sdk/base/shared_text.h"
#include "sdk/base/value.h"
#include "sdk/entity/entity.h"
#include "sdk/publish/value_cache.h"

namespace rowcast::mq {
class MQ;
}

namespace rowcast::publish {

// What publishing reads of the settings.
struct Settings {
  std::string Project;  // `project`: the second topic part of every message but a topic's log line
  Duration Timeout{0};  // `mq.timeout`: the deadline of each sample, alarm and recovery
};

// The table that lists a device, or why there is none that one table lists
// (the texts of ConfigCache::TableOf). Called from any thread.
using TableOfDevice = std::function<Result<std::string>(std::string_view device)>;

class Publisher {
 public:
  // Publishes on `mq`, which may be null while no queue back end is wired
  // in: publishing then fails with a clear error. `table_of` gives the table
  // of a device when a sample or an alarm names none; `group` is the group id
  // that the log records of a sample carry.
  Publisher(Settings settings, mq::MQ* mq, TableOfDevice table_of, const SharedText& group);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  Status WritePoints(const Context& ctx, const entity::Point& point);
  // Waits until the queue has taken what was published before (mq.h, WaitTaken).
  Status WaitPublished(const Context& ctx);
  Status WriteWarning(const Context& ctx, const entity::Warn& warn);
  Status WriteWarningRecovery(const Context& ctx, const std::string& table, const std::string& id,
                              const entity::WarnRecovery& recovery);

  // Driver log lines; failures are dropped.
  void LogDebug(const std::string& table, const std::string& id, const Value& message);
  void LogInfo(const std::string& table, const std::string& id, const Value& message);
  void LogWarn(const std::string& table, const std::string& id, const Value& message);
  void LogError(const std::string& table, const std::string& id, const Value& message);
  // Publishes a driver log line under "logs" and `topic`.
  void Log(const std::string& topic, const Value& message);

 private:
  Status writePoints(const Context& ctx, const std::string& table, const entity::Point& point);

  const Settings settings_;
  mq::MQ* const mq_;
  const TableOfDevice table_of_;
  const SharedText& group_;
  ValueCache values_;  // previous values of point publishing
};

}  // namespace rowcast::publish
