// CPU time of the benchmark process, for figures per CPU-second.
#pragma once

#include <sys/resource.h>

namespace rowcast::bench {

// CPU time of the whole process, all threads, in seconds.
inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace rowcast::bench
