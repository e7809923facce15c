/*
 * Turns what the kernel reports about the running process into metric samples, read afresh at each
 * scrape. Collect parses /proc/self/stat once and derives CPU time, memory, threads and start time
 * from its fields, then adds the descriptor figures and the build version. StatFields and BootTime
 * report failure by value, as a short vector or a time of 0, and Collect then skips the samples
 * that depend on them.
 */
#include "sdk/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace rowcast::metrics {
namespace {

constexpr Family kResident{"process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes."};
constexpr Family kVirtual{"process_virtual_memory_bytes", Type::kGauge, "Virtual memory size in bytes."};
constexpr Family kCpu{"process_cpu_seconds_total", Type::kCounter, "Total user and system CPU time spent in seconds."};
constexpr Family kOpenFds{"process_open_fds", Type::kGauge, "Number of open file descriptors."};
constexpr Family kMaxFds{"process_max_fds", Type::kGauge, "Maximum number of open file descriptors."};
constexpr Family kThreads{"process_threads", Type::kGauge, "Number of OS threads in the process."};
constexpr Family kStart{"process_start_time_seconds", Type::kGauge,
                        "Start time of the process since unix epoch in seconds."};
constexpr Family kBuild{"rowcast_build_info", Type::kGauge, "The version of this build; always 1."};

// The fields of /proc/self/stat after the command name: fields[0] is the
// state (field 3 of stat(5)), so stat field n is fields[n - 3].
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')', so only the last
  // ')' surely ends it: "7 (a) b) S 1" yields "S" and "1".
  const std::size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The boot time from /proc/stat ("btime"), seconds since the epoch; 0 if unknown.
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Drops the rest of the line, so that only the first word of a line is compared with the key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

std::int64_t OpenFds() {
  std::error_code ec;
  std::int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n - 1;  // the directory's own descriptor, open while it is read
}

}  // namespace

void ProcessCollector::Collect(Exposition& out) const {
  const std::vector<std::string> f = StatFields();
  // Takes stat(5) numbers: field(14) reads f[11]. at() throws past the end, so calls stay behind
  // the size check, whose 22 entries end with field(24).
  const auto field = [&](std::size_t n) { return std::stod(f.at(n - 3)); };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // stat(5): 14 utime, 15 stime, 20 num_threads, 22 starttime, 23 vsize, 24 rss.
  if (f.size() >= 24 - 3 + 1) {
    // Both times count clock ticks: at 100 ticks a second, 250 + 50 gives 3 seconds.
    out.Add(kCpu, {}, (field(14) + field(15)) / ticks);
    // rss counts pages, while vsize is already in bytes.
    out.Add(kResident, {}, field(24) * page);
    out.Add(kVirtual, {}, field(23));
    out.Add(kThreads, {}, field(20));
    // starttime counts ticks since boot, so without a boot time there is no epoch time to report.
    if (const double boot = BootTime(); boot > 0) out.Add(kStart, {}, boot + field(22) / ticks);
  }
  out.Add(kOpenFds, {}, OpenFds());
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    out.Add(kMaxFds, {}, static_cast<std::uint64_t>(limit.rlim_cur));
  out.Add(kBuild, {{"version", version_}}, std::uint64_t{1});
}

}  // namespace rowcast::metrics
