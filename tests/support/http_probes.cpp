#include "http_probes.h"

#include <condition_variable>
#include <mutex>

namespace rowcast::testing {

ProbeOutcome SendEndlessLine(int port, const std::string& prefix, std::size_t bytes, std::chrono::milliseconds wait) {
  RawConnection client("127.0.0.1", port);
  std::jthread sender([&client, &prefix, bytes] {
    if (!client.Send(prefix)) return;
    const std::string chunk(64 << 10, 'x');
    for (std::size_t sent = 0; sent < bytes && client.Send(chunk); sent += chunk.size()) {
    }
  });
  ProbeOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  outcome.reply = client.ReadUntilClosed(wait);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  outcome.closed = client.ClosedWithin(std::max(left, std::chrono::milliseconds(1)));
  client.EndSending();
  return outcome;
}

std::string GetRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

std::string Exchange(int port, const std::string& request, std::chrono::milliseconds wait) {
  RawConnection client("127.0.0.1", port);
  if (!client.Send(request)) return "";
  return client.ReadUntilClosed(wait);
}

TricklingClients::TricklingClients(int port, std::size_t count, std::string head, std::chrono::milliseconds interval)
    : head_(std::move(head)), interval_(interval) {
  for (std::size_t i = 0; i < count; ++i) connections_.push_back(std::make_unique<RawConnection>("127.0.0.1", port));
  thread_ = std::jthread([this](std::stop_token stop) { Trickle(stop); });
}

TricklingClients::~TricklingClients() {
  thread_.request_stop();
  thread_.join();
}

void TricklingClients::Trickle(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any paced;
  for (std::size_t at = 0; !stop.stop_requested(); ++at) {
    for (auto& c : connections_) (void)c->Send(std::string_view(head_).substr(at % head_.size(), 1));
    std::unique_lock lock(mu);
    paced.wait_for(lock, stop, interval_, [] { return false; });
  }
}

std::size_t TricklingClients::ClosedWithin(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t closed = 0;
  for (auto& c : connections_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (c->ClosedWithin(std::max(left, std::chrono::milliseconds(1)))) ++closed;
  }
  return closed;
}

}  // namespace rowcast::testing
