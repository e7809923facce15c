// ChildProcess: runs a program of the build with pipes on its standard output
// and error, for tests that check what the service does from outside.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rowcast::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with the given arguments; `env` entries are added to
  // (or replace those of) the test's own environment.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the exit status; nullopt when the child did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // The child's process id, e.g. to read /proc/<pid>.
  int pid() const { return pid_; }
  // Reads what is available until `needle` appears in standard output or
  // error, or the time is up. True when it appeared.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& out() { Drain(); return out_; }
  const std::string& err() { Drain(); return err_; }

 private:
  void Drain(int timeout_ms = 0);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The build directory (set by ctest as ROWCAST_BUILD_DIR).
std::string BuildDir();

}  // namespace rowcast::testing
