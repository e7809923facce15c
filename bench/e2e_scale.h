// e2e_bench's figures of scale: what a configured device costs in memory,
// and whether tables due at the same tick publish side by side.
//
// Memory: each figure comes from a fresh process (this benchmark run again
// with kScaleChildOption) that does what the service does with an instance
// of one table of N devices (5 tags each) — the host fills its configuration
// cache, the driver starts with the document and its first tick reads 100,000
// rows, one sample per row — and then prints its peak resident set (VmHWM).
// With N = 100,000 every device gets one row; with N = 1000, a hundred each.
// The figures log at warning level (3); the peak at information level is
// printed beside them.
//
//   rss_mb_100k_devices  the peak with N = 100,000
//   bytes_per_device     (peak with 100,000 − peak with 1000) / 99,000
//
// Tables at once: two table jobs of 100,000 rows each (1000 devices) started
// together, each on a thread of its own as the scheduler's task pool runs
// them, against one alone, on the same host and queue; rates are counted to
// the last delivered message, the ratio is the median over the rounds.
//
//   two_tables_ratio     samples/s of the two at once over samples/s of one
//
// K tables: K = 1, 2 and 4 tables (1000 devices each) due together, at log
// level 3 and at 4; the broker's ceiling for one connection is measured in
// the same round by libmosquitto alone, with the samples' payload size, to
// the same subscriber.
//
//   k_tables_ratio_level<L>_k<K>  K tables' delivered samples/s over
//                                 min(K × one table's, the ceiling)
//
// Each round prints how busy the machine was; when it was saturated the
// output says so: the ratios then measure the cores, not the publish path.
#pragma once

#include <optional>

#include "e2e_raw_loop.h"
#include "mqtt_raw_publish.h"
#include "sdk/api/driver.h"

namespace rowcast::bench {

// The option that makes the benchmark a memory child: "--scale-child".
inline constexpr const char* kScaleChildOption = "--scale-child";

// When `argv` asks for a memory child, runs it and returns its exit status.
std::optional<int> RunScaleChild(int argc, char** argv);

// Measures the figures above and prints them as "<figure>: <value> <unit> (goal ...)".
// `app` publishes for `project` on the broker that `counter` subscribes to,
// which the memory children find as the benchmark does (ROWCAST_TEST_MQTT).
void PrintScaleFigures(const DatabaseAddress& pg, api::App& app, DeliveryCounter& counter, const std::string& project);

}  // namespace rowcast::bench
