// What the Publisher's operations (points, alarms, recoveries and
// driver log lines) share: the deadline a publish runs under and the call
// into the queue.
//
// Internal to the Publisher; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/duration.h"
#include "sdk/base/error.h"

namespace rowcast::mq {
class MQ;
}

namespace rowcast::publish {

// The context of one publish: a deadline of `timeout` from now, derived from
// a fresh background context rather than from the caller's, so a caller that
// gives up or is cancelled does not cut a publish short. The deadline is
// released when the object goes, on every path.
class PublishDeadline {
 public:
  explicit PublishDeadline(Duration timeout);
  ~PublishDeadline();
  PublishDeadline(const PublishDeadline&) = delete;
  PublishDeadline& operator=(const PublishDeadline&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  explicit PublishDeadline(std::pair<Context, Context::CancelFunc> derived);

  Context ctx_;
  Context::CancelFunc release_;
};

// Publishes `payload` on `parts` under `ctx` and returns what the queue
// returns. With no queue (`mq` null) it fails with a clear error instead.
Status PublishOn(mq::MQ* mq, const Context& ctx, const std::vector<std::string>& parts, std::string_view payload);

}  // namespace rowcast::publish
