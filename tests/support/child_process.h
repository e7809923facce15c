// ChildProcess: runs a program for a test or a benchmark (the service, a
// simulator, a broker, a tool) and hands its standard streams to the caller
// as ChildOptions asks.
//
// The child dies with the process that started it (PR_SET_PDEATHSIG), starts
// with no signal blocked, and is killed when its ChildProcess goes.
//
// Thread-safety: one thread uses it at a time, except that WriteStdin may
// run beside the rest (not beside CloseStdin), and a stream taken with
// TakeStdout belongs to whoever took it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/unique_fd.h"

namespace rowcast::testing {

// The child's standard input.
enum class Input {
  kNull,    // /dev/null
  kClosed,  // no descriptor 0 at all
  kPipe,    // fed by WriteStdin until CloseStdin
};

// Where the child's standard output or error goes.
enum class Output {
  kCapture,  // a pipe read by out() / err() / WaitForOutput, or taken by TakeStdout
  kInherit,  // the caller's own stream
  kDiscard,  // /dev/null
};

struct ChildOptions {
  // Added to (or replacing those of) the caller's own environment.
  std::map<std::string, std::string> env = {};
  // The child's working directory; empty: the caller's.
  std::filesystem::path dir = {};
  Input in = Input::kNull;
  Output out = Output::kCapture;
  Output err = Output::kCapture;
};

class ChildProcess {
 public:
  // Starts `argv[0]` with the given arguments; a name without a slash is
  // looked up on the PATH of the child's environment. Throws
  // std::runtime_error, naming the program, when it cannot be started
  // (not found, not executable, `dir` missing).
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the exit status (128 + the signal for a child killed by one);
  // nullopt when the child did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `sig`, waits up to `grace` for the child to end, then kills it;
  // its exit status.
  int Stop(int sig, std::chrono::milliseconds grace = std::chrono::seconds(10));
  void Signal(int sig);
  // The child's process id, e.g. to read /proc/<pid>.
  int pid() const { return pid_; }

  // Reads what is available until `needle` appears in captured standard
  // output or error, the time is up or both streams have ended. True when it
  // appeared.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& out() { Drain(); return out_; }
  const std::string& err() { Drain(); return err_; }
  // The read end of captured standard output, for a caller that reads it as
  // it comes (out() stays empty from then on).
  UniqueFd TakeStdout();

  // With Input::kPipe: writes all of `bytes`; false when the child no longer
  // reads (no SIGPIPE reaches the caller).
  bool WriteStdin(std::string_view bytes);
  // Ends the child's input: it reads end of file.
  void CloseStdin();

 private:
  void Drain(int timeout_ms = 0);

  int pid_ = -1;
  UniqueFd in_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The build directory (set by ctest as ROWCAST_BUILD_DIR).
std::string BuildDir();

}  // namespace rowcast::testing
