#include "process_figures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace rowcast::testing {

ProcessFigures ReadProcessFigures(int pid) {
  namespace fs = std::filesystem;
  ProcessFigures f;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string key; status >> key;) {
    if (key == "VmRSS:" && status >> f.rss_mib) f.rss_mib /= 1024;  // kB
    if (key == "Threads:") status >> f.threads;
  }
  std::error_code ec;
  for (fs::directory_iterator fd(proc / "fd", ec), end; !ec && fd != end; fd.increment(ec)) ++f.fds;
  return f;
}

ProcessFigures LeastProcessFigures(int pid, std::chrono::milliseconds span) {
  ProcessFigures least = ReadProcessFigures(pid);
  for (auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ProcessFigures f = ReadProcessFigures(pid);
    least = {std::min(least.rss_mib, f.rss_mib), std::min(least.fds, f.fds), std::min(least.threads, f.threads)};
  }
  return least;
}

std::size_t PeakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

void ResetPeakRss() {
  // Writing 5 resets the peak to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace rowcast::testing
