/*
 * Maps stream kinds to wire names and request messages, and keeps the list of open streams under
 * one mutex. A command's stream name becomes a kind, which then selects both the message type its
 * JSON is parsed into and the streams a lookup returns. Lookups hand out copies of the shared
 * pointers, so callers can use streams without holding the lock. Removing the last stream wakes
 * those waiting for the list to empty.
 */
#include "stream_registry.h"

#include <algorithm>
#include <array>
#include <utility>

#include <google/protobuf/util/json_util.h>

#include "driver.pb.h"

namespace rowcast::platform_sim {
namespace {

constexpr std::array<std::pair<StreamKind, std::string_view>, 7> kStreamNames{{
    {StreamKind::kSchema, "SchemaStream"},
    {StreamKind::kStart, "StartStream"},
    {StreamKind::kRun, "RunStream"},
    {StreamKind::kWriteTag, "WriteTagStream"},
    {StreamKind::kBatchRun, "BatchRunStream"},
    {StreamKind::kDebug, "DebugStream"},
    {StreamKind::kHttpProxy, "HttpProxyStream"},
}};

template <class Request>
Result<std::unique_ptr<google::protobuf::Message>> ParseAs(std::string_view json) {
  auto request = std::make_unique<Request>();
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), request.get(), options);
  if (!status.ok()) {
    return Fail("not a " + Request::descriptor()->full_name() + " in JSON form: " +
                std::string(status.message()));
  }
  return request;
}

}  // namespace

std::string_view StreamName(StreamKind kind) {
  for (const auto& [k, name] : kStreamNames) {
    if (k == kind) return name;
  }
  return "?";
}

std::optional<StreamKind> ParseStreamKind(std::string_view name) {
  for (const auto& [kind, n] : kStreamNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

Result<std::unique_ptr<google::protobuf::Message>> ParseStreamRequest(StreamKind kind,
                                                                      std::string_view json) {
  switch (kind) {
    case StreamKind::kSchema: return ParseAs<::driver::SchemaRequest>(json);
    case StreamKind::kStart: return ParseAs<::driver::StartRequest>(json);
    // Both kinds carry RunRequest, so the message type alone can't tell a RunStream request from a
    // WriteTagStream one.
    case StreamKind::kRun:
    case StreamKind::kWriteTag: return ParseAs<::driver::RunRequest>(json);
    case StreamKind::kBatchRun: return ParseAs<::driver::BatchRunRequest>(json);
    case StreamKind::kDebug: return ParseAs<::driver::Debug>(json);
    case StreamKind::kHttpProxy: return ParseAs<::driver::HttpProxyRequest>(json);
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return Fail("unknown stream");
}

void StreamRegistry::Add(std::shared_ptr<OpenStream> stream) {
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(stream));
}

// Matches by address without dereferencing `stream`. Moving the pointer out before the erase keeps
// a last reference from running the stream's destructor under `mu_`.
std::shared_ptr<OpenStream> StreamRegistry::Remove(const OpenStream* stream) {
  std::shared_ptr<OpenStream> removed;
  std::lock_guard lock(mu_);
  auto it = std::find_if(streams_.begin(), streams_.end(),
                         [stream](const auto& s) { return s.get() == stream; });
  if (it != streams_.end()) {
    removed = std::move(*it);
    streams_.erase(it);
  }
  if (streams_.empty()) emptied_.notify_all();
  return removed;
}

std::vector<std::shared_ptr<OpenStream>> StreamRegistry::Streams(StreamKind kind) const {
  std::vector<std::shared_ptr<OpenStream>> out;
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    if (s->kind() == kind) out.push_back(s);
  }
  return out;
}

std::vector<std::shared_ptr<OpenStream>> StreamRegistry::All() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the lock is released.
  return streams_;
}

bool StreamRegistry::WaitEmpty(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The wait releases `mu_`, letting Remove proceed. An empty list returns true at once; a stream
  // added before the waiter wakes keeps it waiting.
  return emptied_.wait_for(lock, timeout, [this] { return streams_.empty(); });
}

}  // namespace rowcast::platform_sim
