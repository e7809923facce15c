/*
 * Runs the platform-sim program as a child process, sending it text commands on standard input and
 * reading JSON events, one per line, from its standard output. A reader thread appends the events
 * to a list that only grows, and the waiting and searching methods scan it under one mutex. To see
 * only the effects of an action, take mark() first, act, then search from that index.
 */
#include "session_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "child_process.h"

namespace rowcast::testing {

const std::vector<std::string> kAllStreams{"SchemaStream",   "StartStream", "RunStream",      "WriteTagStream",
                                           "BatchRunStream", "DebugStream", "HttpProxyStream"};

// The port comes from the listening event, not from the argument, so the constructor also waits
// until the sim has reported itself ready.
PlatformSim::PlatformSim(std::vector<std::string> args, int port) {
  std::vector<std::string> argv{BuildDir() + "/tools/platform-sim", "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  Spawn(std::move(argv));
  auto listening = WaitFor(Event("listening"));
  if (!listening) throw std::runtime_error("platform-sim did not start listening");
  port_ = (*listening)["port"].get<int>();
}

// Kill must come before the join: the reader ends only when the sim's end of the output pipe
// closes.
PlatformSim::~PlatformSim() {
  Kill();
  if (reader_.joinable()) reader_.join();
  if (in_fd_ >= 0) ::close(in_fd_);
}

void PlatformSim::Spawn(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts, where a stray
  // write end would delay end of file. The dup2 copies in the child lose the flag and survive
  // execv.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Never outlive the test: an orphan would hold the test runner's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives execv, so signals blocked in the test would stay blocked in the sim.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { ReadEvents(fd); });
}

// A read can end in the middle of a line: one complete line followed by {"ev yields one event, and
// {"ev waits in pending for the next read.
void PlatformSim::ReadEvents(int fd) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      Json event = Json::parse(pending.substr(begin, end - begin), nullptr, /*allow_exceptions=*/false);
      // Output that is not JSON becomes an event too, so it shows up in Dump().
      if (event.is_discarded()) event = Json{{"event", "unparsed"}, {"line", pending.substr(begin, end - begin)}};
      {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
      }
      changed_.notify_all();
    }
    pending.erase(0, begin);
  }
  ::close(fd);
}

void PlatformSim::Command(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the sim is gone
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void PlatformSim::Sync() {
  // The colon matched after the marker keeps sync-1 from accepting the answer to sync-10.
  const std::string marker = "sync-" + std::to_string(++syncs_);
  Command(marker);
  WaitFor([&](const Json& e) { return e.value("event", "") == "error" && e.value("message", "").starts_with(marker + ":"); });
}

// Events already recorded count, so a match before the call returns at once; a timeout gives
// nullopt. The matcher runs with mu_ held and must not call methods that lock it, such as mark().
std::optional<Json> PlatformSim::WaitFor(const EventMatch& match, std::size_t from,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (match(events_[i])) {
        found = events_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool PlatformSim::WaitForCount(const EventMatch& match, std::size_t n, std::size_t from,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (std::size_t i = from; i < events_.size(); ++i) count += match(events_[i]) ? 1 : 0;
    return count >= n;
  });
}

std::vector<Json> PlatformSim::Matching(const EventMatch& match, std::size_t from) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (std::size_t i = from; i < events_.size(); ++i)
    if (match(events_[i])) out.push_back(events_[i]);
  return out;
}

std::size_t PlatformSim::mark() {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::string PlatformSim::Dump() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const Json& e : events_) out += e.dump() + "\n";
  return out;
}

// Waiting reaps the child, and pid_ = -1 turns a second call into a no-op. The guard matters
// because kill() with -1 signals every process it may.
void PlatformSim::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// The name is captured by value because the matcher outlives this call.
EventMatch Event(const std::string& name) {
  return [name](const Json& e) { return e.value("event", "") == name; };
}

EventMatch StreamOpen(const std::string& stream) {
  return [stream](const Json& e) { return e.value("event", "") == "stream-open" && e.value("stream", "") == stream; };
}

EventMatch StreamClosed(const std::string& stream) {
  return [stream](const Json& e) {
    return e.value("event", "") == "stream-closed" && e.value("stream", "") == stream;
  };
}

EventMatch Reply(const std::string& stream, const std::string& request) {
  return [stream, request](const Json& e) {
    return e.value("event", "") == "reply" && e.value("stream", "") == stream && e.value("request", "") == request;
  };
}

// Sends up to three times, since the stream may close before the reply or not be open yet. The id
// must be the one the reply will carry. A timeout returns nullopt without another attempt.
std::optional<Json> SendAndWaitForReply(PlatformSim& sim, const std::string& stream, const std::string& id,
                                        const std::string& request) {
  const EventMatch reply = Reply(stream, id), closed = StreamClosed(stream);
  const std::string not_open = "send: no open " + stream;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::size_t from = sim.mark();
    sim.Command("send " + stream + " " + request);
    auto seen = sim.WaitFor(
        [&](const Json& e) { return reply(e) || closed(e) || e.value("message", "") == not_open; }, from);
    if (!seen || reply(*seen)) return seen;
    // Searches from the same mark, so a stream that has reopened in the meantime is not missed.
    if (!sim.WaitFor(StreamOpen(stream), from)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace rowcast::testing
