/*
 * Serves diagnostics pages under /debug/pprof/: thread, memory and argument listings read from
 * /proc and the allocator, and a CPU profile taken on request with gperftools. The constructor
 * registers the routes and then starts a thread that both binds and serves, so a failed bind
 * reaches the log and not the code that built the listener. Page functions run on the server's
 * workers, and profile_mu keeps two of them from profiling at once.
 */
#include "sdk/host/profiling.h"

#include <dirent.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sdk/base/mutex.h"
#include "sdk/http/bounded_server.h"
#include "sdk/logger/logger.h"

namespace rowcast::host {
namespace {

// Reads to the end of the stream without asking for the size, which /proc files report as 0. A
// file that cannot be opened gives an empty string, and callers treat it as having no content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const char kIndex[] =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>/debug/pprof/</p>\n<ul>\n"
    "<li><a href=\"threads\">threads</a>: every thread of the process with its state and CPU time</li>\n"
    "<li><a href=\"memory\">memory</a>: resident and virtual memory, allocator statistics</li>\n"
    "<li><a href=\"cmdline\">cmdline</a>: the process arguments</li>\n"
    "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile in pprof format (?seconds=N)</li>\n"
    "</ul></body></html>\n";

// One line per thread from /proc: "tid name state utime_ticks stime_ticks".
std::string Threads() {
  std::string out = "tid\tname\tstate\tutime\tstime\n";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread may exit between the listing and this read. The text is then empty, no parenthesis
    // is found and the thread is skipped.
    std::string stat = ReadFile(entry.path() / "stat");
    auto open = stat.find('(');
    // Searched from the end because a thread name may itself contain parentheses: in "12 (a) b) S
    // ..." the name is "a) b".
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    // Skips the closing parenthesis and the space after it, so the first word read is the state.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3 of stat, utime 14, stime 15.
    if (fields.size() < 13) continue;
    // fields[0] is field 3 of stat, so field n sits at index n - 3: utime 14 at 11, stime 15 at
    // 12. That is why at least 13 entries are required above.
    out += entry.path().filename().string() + "\t" + name + "\t" + fields[0] + "\t" + fields[11] + "\t" +
           fields[12] + "\n";
  }
  return out;
}

std::string Memory() {
  std::string out;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) out += line + "\n";
  // The fields of mallinfo2 are size_t; the int fields of the older mallinfo wrap on large heaps.
  struct mallinfo2 mi = mallinfo2();
  out += "HeapArena:\t" + std::to_string(mi.arena) + " bytes\n";
  out += "HeapMapped:\t" + std::to_string(mi.hblkhd) + " bytes\n";
  out += "HeapInUse:\t" + std::to_string(mi.uordblks) + " bytes\n";
  out += "HeapFree:\t" + std::to_string(mi.fordblks) + " bytes\n";
  return out;
}

std::string Cmdline() {
  std::string args = ReadFile("/proc/self/cmdline");
  // The kernel separates the arguments with NUL bytes; newlines put each on a line of its own.
  for (char& c : args)
    if (c == '\0') c = '\n';
  return args;
}

// gperftools can run one CPU profile per process.
Mutex profile_mu;

// Runs for the whole length of the profile and holds its worker that long. Answers 400 for a bad
// `seconds`, 409 while another profile runs and 500 when the profiler does not start.
void Profile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 30;
  if (req.has_param("seconds")) {
    std::string s = req.get_param_value("seconds");
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    // from_chars stops at the first character that is not a digit, so comparing `end` with the end
    // of the text is what rejects "30s". An empty or overflowing value sets `ec`.
    if (ec != std::errc() || end != s.data() + s.size() || seconds < 1 || seconds > 300) {
      res.status = 400;
      res.set_content("seconds must be a whole number from 1 to 300\n", "text/plain; charset=utf-8");
      return;
    }
  }
  // Refuses at once instead of waiting: a second request blocked here would take the other worker
  // too and leave none for the remaining pages.
  if (!profile_mu.TryLock()) {
    res.status = 409;
    res.set_content("a CPU profile is already running\n", "text/plain; charset=utf-8");
    return;
  }
  // Takes over the mutex already locked by TryLock, so every return below releases it.
  MutexLock lock(profile_mu, std::adopt_lock);
  auto path = std::filesystem::temp_directory_path() / ("rowcast-cpu-" + std::to_string(getpid()) + ".prof");
  if (ProfilerStart(path.c_str()) == 0) {
    res.status = 500;
    res.set_content("the CPU profiler could not start\n", "text/plain; charset=utf-8");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Must come before the file is read, since stopping is what flushes the collected samples to it.
  ProfilerStop();
  res.set_content(ReadFile(path), "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  // The response already holds the bytes, so a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" and "6060" give
// "[::1]:6060". An empty host gives ":6060".
std::string ListenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

// Diagnostics pages are few and rare: two workers answer them (a CPU profile
// holds one for its length); slow clients wait apart, within the bounds.
http::Limits ProfilingLimits() {
  http::Limits limits;
  limits.workers = 2;
  return limits;
}

}  // namespace

ProfilingListener::ProfilingListener(std::string host, std::string port)
    : host_(std::move(host)), port_(std::move(port)), server_(std::make_unique<http::BoundedServer>(ProfilingLimits())) {
  const char* text = "text/plain; charset=utf-8";
  server_->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  server_->Get("/debug/pprof/threads",
               [text](const httplib::Request&, httplib::Response& res) { res.set_content(Threads(), text); });
  server_->Get("/debug/pprof/memory",
               [text](const httplib::Request&, httplib::Response& res) { res.set_content(Memory(), text); });
  server_->Get("/debug/pprof/cmdline",
               [text](const httplib::Request&, httplib::Response& res) { res.set_content(Cmdline(), text); });
  server_->Get("/debug/pprof/profile", Profile);
  // Started last, so that all routes are registered before the server can take a request.
  thread_ = std::jthread([this] { Serve(); });
}

ProfilingListener::~ProfilingListener() {
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

// The value is stored by the listener's thread once it has bound, so a call right after
// construction may come too early to see it.
int ProfilingListener::port() const { return port_bound_; }

void ProfilingListener::Serve() {
  const std::string address = ListenAddress(host_, port_);
  logger::Infof("pprof启动: 地址={}", address);
  // An empty host is every interface, IPv6 and IPv4; an empty port one the kernel picks.
  Result<int> port = server_->Bind(address);
  // There is no caller to hand the error to on this thread. It is logged and the thread ends,
  // while the object lives on without serving.
  if (!port) {
    logger::Errorf("pprof启动: 地址={}. {}", address, port.error().text());
    return;
  }
  // Stored before Serve is entered, because that call does not return while the server is running.
  port_bound_ = *port;
  if (Status served = server_->Serve(); !served) logger::Errorf("pprof启动: 地址={}. {}", address, served.error().text());
}

}  // namespace rowcast::host
