// PlatformSim: build/tools/platform-sim as a child process. Commands go to
// its standard input; its JSON event lines are read by a thread of this
// object and kept in arrival order, both parsed (for matching) and as
// printed (for checks of the exact text).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace rowcast::testing {

using Json = nlohmann::json;
using EventMatch = std::function<bool(const Json&)>;

class PlatformSim {
 public:
  // Starts the sim with `args` (besides --port) on `port` (0: a free one)
  // and waits until it listens; throws std::runtime_error when it does not.
  // Its standard error stays the test's: what it complains of shows there.
  explicit PlatformSim(std::vector<std::string> args = {}, int port = 0);
  // Ends the sim (SIGKILL if it still runs).
  ~PlatformSim();
  PlatformSim(const PlatformSim&) = delete;
  PlatformSim& operator=(const PlatformSim&) = delete;

  int port() const { return port_; }
  // The process itself: signals, its standard input, its exit status.
  ChildProcess& process() { return *child_; }

  // Writes one command line to the sim.
  void Command(const std::string& line);
  // Returns once the sim has carried out every command written before. Only
  // a command that fails prints something, so this sends one that does.
  void Sync();

  // The first event at position `from` or later that matches, waiting for
  // it up to `timeout`; nullopt when none came.
  std::optional<Json> WaitFor(const EventMatch& match, std::size_t from = 0,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until `n` events at `from` or later match; true when they did.
  bool WaitForCount(const EventMatch& match, std::size_t n, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Json> Matching(const EventMatch& match, std::size_t from = 0);
  // Events received so far: a position for WaitFor's `from`.
  std::size_t mark();
  // Every event line so far, as the sim printed it.
  std::vector<std::string> Lines();
  // Every event so far, one per line, for a failure message.
  std::string Dump();

  // Waits until the process has ended and all it printed has been read;
  // its exit status (nullopt when it still runs after `timeout`).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Kills the process at once (SIGKILL), as a crash would.
  void Kill();

 private:
  void ReadEvents(UniqueFd out);

  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  int syncs_ = 0;  // used by the thread that writes commands
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> events_;       // guarded by mu_
  std::vector<std::string> lines_;  // guarded by mu_: events_ as printed
  bool output_ended_ = false;       // guarded by mu_
};

// Matchers for the sim's events.
EventMatch Event(const std::string& name);
EventMatch StreamOpen(const std::string& stream);
EventMatch StreamClosed(const std::string& stream);
EventMatch Reply(const std::string& stream, const std::string& request);

// The names of the seven request streams.
extern const std::vector<std::string> kAllStreams;

}  // namespace rowcast::testing
