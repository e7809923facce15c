// MQ::WaitSettled, which every back end's WaitTaken uses: in the library
// the back ends share, since each links it and not the queue's factory.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "sdk/mq/mq.h"

namespace rowcast::mq {

Status MQ::WaitSettled(const Context& ctx) {
  std::chrono::milliseconds pause(1);
  while (counters_.buffered.value() + counters_.in_flight.value() > 0) {
    if (ctx.WaitFor(pause)) {
      return Fail(fmt::format("the broker has not taken every message yet ({} buffered, {} in flight): {}",
                              counters_.buffered.value(), counters_.in_flight.value(), ctx.Err().error().text()));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  const std::uint64_t dropped = counters_.dropped.value();
  if (dropped_seen_.exchange(dropped) != dropped) return Fail("messages were dropped before the broker took them");
  return {};
}

}  // namespace rowcast::mq
