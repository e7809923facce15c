// What /proc tells of a running process: resident memory, open descriptors
// and threads, for tests and benchmarks that watch a service from outside.
#pragma once

#include <chrono>
#include <cstddef>

namespace rowcast::testing {

struct ProcessFigures {
  double rss_mib = 0;
  long fds = 0;
  long threads = 0;
};

// The figures of process `pid` now (zeros when it has gone).
ProcessFigures ReadProcessFigures(int pid);

// The least of each figure over `span`, read every 50 ms: work under way
// holds a thread and its buffers for a moment, what is left between runs is
// what the process keeps.
ProcessFigures LeastProcessFigures(int pid, std::chrono::milliseconds span = std::chrono::seconds(1));

// This process's peak resident memory since the last ResetPeakRss, in bytes.
std::size_t PeakRss();
void ResetPeakRss();

}  // namespace rowcast::testing
