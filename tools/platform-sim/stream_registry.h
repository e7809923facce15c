// The seven request streams of the DriverService as the platform side sees
// them: their names, the request message each carries down, and the
// registry of streams open right now, which the command loop addresses by
// name ("send RunStream ...", "end RunStream").
//
// Ownership: the registry shares ownership of each open stream with the gRPC
// library from the moment the stream opens until the library reports it done
// (OnDone), when the stream removes itself. Holders of a snapshot may keep a
// stream object alive a little longer; a stream that is done ignores Send and
// End.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>

#include <grpcpp/grpcpp.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "sdk/base/error.h"

namespace rowcast::platform_sim {

enum class StreamKind { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };

// The procedure name, e.g. "RunStream".
std::string_view StreamName(StreamKind kind);
std::optional<StreamKind> ParseStreamKind(std::string_view name);

// The request the platform sends down a stream of `kind` (SchemaRequest,
// StartRequest, RunRequest, BatchRunRequest, Debug or HttpProxyRequest),
// read from its protobuf JSON form (bytes fields in base64). Unknown fields
// are an error, so that a misspelt field does not silently go missing.
Result<std::unique_ptr<google::protobuf::Message>> ParseStreamRequest(StreamKind kind,
                                                                      std::string_view json);

// One open stream, seen from the command loop.
class OpenStream {
 public:
  virtual ~OpenStream() = default;
  virtual StreamKind kind() const = 0;
  // Queues `request` to be written after those queued before. False when the
  // stream is ending or `request` is not this stream's request type.
  virtual bool Send(const google::protobuf::Message& request) = 0;
  // Ends the stream from the server side with `status` (OK by default) once
  // the queued requests are written. Idempotent: the first status holds.
  virtual void End(grpc::Status status = grpc::Status::OK) = 0;
};

class StreamRegistry {
 public:
  void Add(std::shared_ptr<OpenStream> stream);
  // Removes `stream` and hands back the registry's reference (empty when it
  // was not registered).
  std::shared_ptr<OpenStream> Remove(const OpenStream* stream);

  // The open streams of one kind / of every kind, in opening order.
  std::vector<std::shared_ptr<OpenStream>> Streams(StreamKind kind) const;
  std::vector<std::shared_ptr<OpenStream>> All() const;

  // Waits until no stream is open; false when `timeout` passed first.
  bool WaitEmpty(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable emptied_;
  std::vector<std::shared_ptr<OpenStream>> streams_;  // guarded by mu_
};

}  // namespace rowcast::platform_sim
