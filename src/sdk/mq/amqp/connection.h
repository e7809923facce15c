// AmqpConnection: one librabbitmq connection, logged in, with its frames.
//
// What it adds to librabbitmq:
//  - Open: dial (with a timeout), log in with the user name and password as
//    they are (never spliced into an address) and ask for a heartbeat;
//  - the broker's and the library's failures as Status values with readable
//    texts (ReplyStatus);
//  - ReadPending: reads the frames the broker has sent without waiting,
//    answering channel and connection closes, which also services heartbeats.
//
// Ownership: the connection owns the librabbitmq state; the destructor closes
// the connection (without waiting long) and frees it.
//
// Thread-safety: none. librabbitmq is not thread-safe: one thread at a time
// uses a connection (its owner serialises calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/base/error.h"

struct amqp_connection_state_t_;
struct amqp_rpc_reply_t_;
struct amqp_frame_t_;

namespace rowcast::mq {

class AmqpConnection {
 public:
  struct Options {
    std::string host;
    int port = 5672;
    std::string username;
    std::string password;
    std::string vhost = "/";
    int heartbeat_s = 10;
    std::chrono::milliseconds dial_timeout{std::chrono::seconds(30)};
  };

  // Dials and logs in. Fails with the library's text (dial, socket) or the
  // broker's reason (login refused, unknown virtual host).
  static Result<std::unique_ptr<AmqpConnection>> Open(const Options& options);

  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  amqp_connection_state_t_* state() const { return state_; }
  int fd() const { return fd_; }

  // The outcome of the last synchronous method call (declare, bind, ...).
  // A refused call returns the broker's reason; if the broker closed the
  // channel or the connection, the close is answered here.
  Status LastReply(std::uint16_t channel);

  // Opens `channel` and waits for the broker's answer.
  Status OpenChannel(std::uint16_t channel);

  // Reads every frame the broker has already sent, without waiting. Frames
  // other than closes go to `on_frame` when given. Closes are answered: a
  // closed channel's number is reported through `on_channel_closed` with
  // the broker's reason; a closed connection (or a broken socket) is
  // returned as the error. Also services heartbeats.
  Status ReadPending(const std::function<void(const amqp_frame_t_&)>& on_frame,
                     const std::function<void(std::uint16_t, const std::string&)>& on_channel_closed);

  // Whether the broker has sent something not read yet (no waiting).
  bool Readable();

  // Waits up to `timeout` for one frame, answering closes as ReadPending
  // does. Returns false in `got` when nothing arrived in time.
  Status WaitFrame(amqp_frame_t_& frame, std::chrono::milliseconds timeout, bool& got,
                   const std::function<void(std::uint16_t, const std::string&)>& on_channel_closed);

  // Closes the connection cleanly (connection.close and its answer). The
  // connection is unusable afterwards, whatever the result.
  Status Close();

  // Whether the connection has been closed or found broken.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // The text of a librabbitmq status code.
  static std::string StatusText(int status);

 private:
  struct Private {};

 public:
  explicit AmqpConnection(Private) {}  // use Open

 private:
  // Answers a channel.close or connection.close the broker sent; returns the
  // broker's reason.
  std::string AnswerClose(const amqp_frame_t_& frame, bool& connection_closed);

  amqp_connection_state_t_* state_ = nullptr;
  int fd_ = -1;
  bool broken_ = false;
  bool closed_ = false;
};

// "Exception (<code>) Reason: \"<text>\"" for a close the broker sent.
std::string BrokerReason(std::uint16_t code, const std::string& text);

}  // namespace rowcast::mq
