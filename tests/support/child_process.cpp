#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace rowcast::testing {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec: the child keeps only what it dup2s onto 0, 1, 2.
Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd DevNull(int flags) { return UniqueFd(::open("/dev/null", flags | O_CLOEXEC)); }

std::map<std::string, std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    merged[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) merged[k] = v;
  return merged;
}

// `name` itself when it has a slash, else the first executable file of that
// name in the directories of `path`.
std::string Resolve(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string dir = end == begin ? "." : path.substr(begin, end - begin);
    const std::string candidate = dir + "/" + name;
    std::error_code ignored;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ignored)) return candidate;
    if (end == path.size()) break;
    begin = end + 1;
  }
  throw std::runtime_error("cannot start " + name + ": not found on PATH");
}

// What the child does between fork and exec, all async-signal-safe: the
// parent may have other threads, whose locks the child inherits held.
struct ChildSetup {
  pid_t parent;
  const char* program;
  char** argv;
  char** envp;
  const char* dir;  // nullptr: stay
  int in, out, err;  // -1: leave as inherited
  bool close_in;
  int report;  // gets {step, errno} when the start fails
};

enum Step : int { kChdir, kExec };

[[noreturn]] void BecomeChild(const ChildSetup& s) {
  // Never outlive the caller: an orphan would hold the test runner's output open.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != s.parent) _exit(127);  // the caller went before the line above
  // The caller may block signals; the child starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (s.in >= 0) dup2(s.in, STDIN_FILENO);
  if (s.close_in) close(STDIN_FILENO);
  if (s.out >= 0) dup2(s.out, STDOUT_FILENO);
  if (s.err >= 0) dup2(s.err, STDERR_FILENO);
  int failure[2] = {kChdir, 0};
  if (s.dir == nullptr || chdir(s.dir) == 0) {
    execve(s.program, s.argv, s.envp);
    failure[0] = kExec;
  }
  failure[1] = errno;
  (void)!write(s.report, failure, sizeof failure);
  _exit(127);
}

// The child's end of an output stream; `parent_end` gets the read end of a
// capturing pipe.
UniqueFd OutputEnd(Output how, UniqueFd& parent_end) {
  switch (how) {
    case Output::kCapture: {
      Pipe p = MakePipe();
      parent_end = std::move(p.read);
      return std::move(p.write);
    }
    case Output::kDiscard:
      return DevNull(O_WRONLY);
    case Output::kInherit:
      break;
  }
  return UniqueFd();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  const auto env = EnvironmentWith(options.env);
  const auto path = env.find("PATH");
  const std::string program = Resolve(argv[0], path != env.end() ? path->second : "/usr/local/bin:/usr/bin:/bin");

  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd child_in;
  if (options.in == Input::kNull) child_in = DevNull(O_RDONLY);
  if (options.in == Input::kPipe) {
    Pipe p = MakePipe();
    child_in = std::move(p.read);
    in_ = std::move(p.write);
  }
  const UniqueFd child_out = OutputEnd(options.out, out_fd_);
  const UniqueFd child_err = OutputEnd(options.err, err_fd_);
  Pipe report = MakePipe();
  const std::string dir = options.dir.string();

  const ChildSetup setup{.parent = getpid(),
                         .program = program.c_str(),
                         .argv = args.data(),
                         .envp = envp.data(),
                         .dir = dir.empty() ? nullptr : dir.c_str(),
                         .in = child_in.get(),
                         .out = child_out.get(),
                         .err = child_err.get(),
                         .close_in = options.in == Input::kClosed,
                         .report = report.write.get()};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0] + ": fork: " + std::strerror(errno));
  if (pid_ == 0) BecomeChild(setup);

  // The report pipe's write end closes at exec: end of file means started.
  report.write.reset();
  int failure[2];
  ssize_t n;
  while ((n = ::read(report.read.get(), failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n == sizeof failure) {
    waitpid(pid_, nullptr, 0);
    const std::string where = failure[0] == kChdir ? " in " + dir : "";
    throw std::runtime_error("cannot start " + argv[0] + where + ": " + std::strerror(failure[1]));
  }
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Drain(int timeout_ms) {
  UniqueFd* fds[2] = {&out_fd_, &err_fd_};
  std::string* texts[2] = {&out_, &err_};
  for (;;) {
    pollfd polled[2] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}};
    if (poll(polled, 2, timeout_ms) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i]->get(), buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i]->reset();  // ended: nothing more will come
      }
    }
    timeout_ms = 0;
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    Drain(10);
  }
  Drain(50);
  return status_;
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  Signal(sig);
  if (auto status = Wait(grace)) return *status;
  Signal(SIGKILL);
  return Wait(std::chrono::minutes(1)).value_or(128 + SIGKILL);
}

void ChildProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);  // once reaped, the id may be another process's
}

bool ChildProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Drain(20);
    if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos) return true;
    if ((!out_fd_ && !err_fd_) || std::chrono::steady_clock::now() >= end) return false;
  }
}

UniqueFd ChildProcess::TakeStdout() { return std::move(out_fd_); }

bool ChildProcess::WriteStdin(std::string_view bytes) {
  // A child that no longer reads would raise SIGPIPE, which ends the caller:
  // held back while writing, and taken if it came.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  int error = 0;
  while (!bytes.empty() && error == 0) {
    const ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  if (error == EPIPE) {
    const timespec now{};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return error == 0;
}

void ChildProcess::CloseStdin() { in_.reset(); }

std::string BuildDir() {
  const char* dir = std::getenv("ROWCAST_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

}  // namespace rowcast::testing
