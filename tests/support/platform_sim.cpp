#include "platform_sim.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "child_process.h"

namespace rowcast::testing {

const std::vector<std::string> kAllStreams{"SchemaStream",   "StartStream", "RunStream",      "WriteTagStream",
                                           "BatchRunStream", "DebugStream", "HttpProxyStream"};

PlatformSim::PlatformSim(std::vector<std::string> args, int port) {
  std::vector<std::string> argv{BuildDir() + "/tools/platform-sim", "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<ChildProcess>(std::move(argv), ChildOptions{.in = Input::kPipe, .err = Output::kInherit});
  reader_ = std::thread([this, out = child_->TakeStdout()]() mutable { ReadEvents(std::move(out)); });
  auto listening = WaitFor(Event("listening"));
  if (!listening) {
    Kill();
    reader_.join();
    throw std::runtime_error("platform-sim did not start listening");
  }
  port_ = (*listening)["port"].get<int>();
}

PlatformSim::~PlatformSim() {
  Kill();
  if (reader_.joinable()) reader_.join();
}

void PlatformSim::ReadEvents(UniqueFd out) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      Json event = Json::parse(pending.substr(begin, end - begin), nullptr, /*allow_exceptions=*/false);
      if (event.is_discarded()) event = Json{{"event", "unparsed"}, {"line", pending.substr(begin, end - begin)}};
      {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
        lines_.push_back(pending.substr(begin, end - begin));
      }
      changed_.notify_all();
    }
    pending.erase(0, begin);
  }
  {
    std::lock_guard lock(mu_);
    output_ended_ = true;
  }
  changed_.notify_all();
}

void PlatformSim::Command(const std::string& line) {
  child_->WriteStdin(line + "\n");  // false once the sim is gone: nothing to tell
}

void PlatformSim::Sync() {
  const std::string marker = "sync-" + std::to_string(++syncs_);
  Command(marker);
  WaitFor([&](const Json& e) { return e.value("event", "") == "error" && e.value("message", "").starts_with(marker + ":"); });
}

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

std::vector<std::string> PlatformSim::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<int> PlatformSim::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::optional<int> status = child_->Wait(timeout);
  if (!status) return status;
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return output_ended_; });
  return output_ended_ ? status : std::nullopt;
}

std::string PlatformSim::Dump() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const Json& e : events_) out += e.dump() + "\n";
  return out;
}

void PlatformSim::Kill() { child_->Stop(SIGKILL); }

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

}  // namespace rowcast::testing
