// ProcessCollector: the standard process metrics of this process, read from
// /proc at each scrape, and the build's version as rowcast_build_info.
//
//   process_resident_memory_bytes  process_virtual_memory_bytes
//   process_cpu_seconds_total      process_open_fds   process_max_fds
//   process_threads                process_start_time_seconds
//   rowcast_build_info{version}    (always 1)
//
// A value that /proc does not give is left out of the page.
// Thread-safety: Collect may run on any thread, concurrently.
#pragma once

#include <string>

#include "sdk/metrics/metrics.h"

namespace rowcast::metrics {

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::string version) : version_(std::move(version)) {}
  void Collect(Exposition& out) const override;

 private:
  const std::string version_;
};

}  // namespace rowcast::metrics
