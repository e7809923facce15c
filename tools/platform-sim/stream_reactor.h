// StreamReactor: the platform's end of one request stream, served with the
// gRPC callback API.
//
// The host sends `Up` (its results) and the platform sends `Down` (its
// requests). The reactor keeps one read pending the whole time and prints
// every result as a "reply" event as it arrives. Requests given to Send are
// queued and written one at a time, in order (gRPC allows a single write in
// flight). The stream ends when End is called (the `end` and `stop` commands:
// status OK, or the code `end` names), or when the host half-closes or goes away; queued
// requests are written first unless the host is gone.
//
// Ownership: made by the service when the host opens the stream, registered
// in the StreamRegistry (which owns it together with any snapshot holder)
// and removed from it in OnDone, gRPC's last call on the reactor.
//
// Thread-safety: Send and End may be called from any thread while gRPC runs
// the On* reactions on its own threads. No lock is held while calling into
// gRPC.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "event_log.h"
#include "stream_registry.h"

namespace rowcast::platform_sim {

// What every stream needs from the rest of the simulator.
struct StreamEnv {
  EventLog& log;
  StreamRegistry& registry;
};

template <class Up, class Down>
class StreamReactor final : public grpc::ServerBidiReactor<Up, Down>, public OpenStream {
 public:
  StreamReactor(StreamKind kind, StreamEnv env) : kind_(kind), env_(env) { this->StartRead(&reply_); }

  StreamKind kind() const override { return kind_; }

  bool Send(const google::protobuf::Message& request) override {
    if (request.GetDescriptor() != Down::descriptor()) return false;
    auto copy = std::make_unique<Down>();
    copy->CopyFrom(request);
    Step step;
    {
      std::lock_guard lock(mu_);
      if (end_requested_) return false;
      queue_.push_back(std::move(copy));
      step = NextStepLocked();
    }
    Perform(step);
    return true;
  }

  void End(grpc::Status status = grpc::Status::OK) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      if (!end_requested_) end_status_ = std::move(status);
      end_requested_ = true;
      step = NextStepLocked();
    }
    Perform(step);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the host half-closed the stream or is gone
      End();
      return;
    }
    env_.log.Emit(ReplyEvent(StreamName(kind_), reply_.request(), Payload(reply_)));
    {
      std::lock_guard lock(mu_);
      if (finished_) return;  // no read may start after Finish
      rearming_read_ = true;
    }
    this->StartRead(&reply_);
    Step step;
    {
      std::lock_guard lock(mu_);
      rearming_read_ = false;
      step = NextStepLocked();
    }
    Perform(step);
  }

  void OnWriteDone(bool ok) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      writing_.reset();
      if (!ok) {  // the stream is broken: nothing more can be written
        queue_.clear();
        end_requested_ = true;
      }
      step = NextStepLocked();
    }
    Perform(step);
  }

  void OnCancel() override { End(); }

  void OnDone() override {
    // Gone from the registry before the event goes out, so that no command
    // sent after the event finds it. `self` may hold the last reference:
    // this object ends with this function.
    std::shared_ptr<OpenStream> self = env_.registry.Remove(this);
    env_.log.Emit(StreamClosedEvent(StreamName(kind_)));
  }

 private:
  // What to ask of gRPC after a state change, decided under mu_ and done
  // outside it.
  struct Step {
    enum { kNone, kWrite, kFinish } what = kNone;
    const Down* request = nullptr;
  };

  Step NextStepLocked() {
    if (writing_ || finished_) return {};
    if (!queue_.empty()) {
      writing_ = std::move(queue_.front());
      queue_.pop_front();
      return {Step::kWrite, writing_.get()};
    }
    if (end_requested_ && !rearming_read_) {
      finished_ = true;
      return {Step::kFinish, nullptr};
    }
    return {};
  }

  void Perform(const Step& step) {
    if (step.what == Step::kWrite) this->StartWrite(step.request);
    if (step.what == Step::kFinish) this->Finish(end_status_);
  }

  // The GrpcResult bytes of a reply: `message` on most streams, `data` on
  // DebugStream and HttpProxyStream.
  static const std::string& Payload(const Up& reply) {
    if constexpr (requires { reply.message(); }) {
      return reply.message();
    } else {
      return reply.data();
    }
  }

  const StreamKind kind_;
  const StreamEnv env_;
  Up reply_;  // owned by the pending read

  std::mutex mu_;
  std::deque<std::unique_ptr<Down>> queue_;  // guarded by mu_
  std::unique_ptr<Down> writing_;            // guarded by mu_; the write in flight
  bool end_requested_ = false;               // guarded by mu_
  grpc::Status end_status_;                  // guarded by mu_ until Finish; what the stream ends with
  bool finished_ = false;                    // guarded by mu_; Finish called
  bool rearming_read_ = false;               // guarded by mu_; holds Finish back
};

}  // namespace rowcast::platform_sim
