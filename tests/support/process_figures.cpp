#include "process_figures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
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

}  // namespace rowcast::testing
