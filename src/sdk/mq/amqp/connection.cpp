/*
 * Wraps one librabbitmq connection from dial to close and turns status codes, RPC replies and
 * close frames into Status values. After Open, a caller either issues a synchronous method on
 * state() and asks LastReply for its outcome, or reads frames through WaitFrame, on which
 * ReadPending loops. The shared flag broken_ records that the connection is finished: WaitFrame
 * then refuses to read, and neither Close nor the destructor attempts the closing handshake. A
 * channel closed by the broker leaves broken_ unset, so the channel can be opened again on the
 * same connection.
 */
#include "sdk/mq/amqp/connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>

#include <fmt/format.h>

namespace rowcast::mq {
namespace {

// RabbitMQ's own limit, and what it offers by default.
constexpr int kFrameMax = 131072;
// Longest wait for the broker's answer to a synchronous method, so that a
// hung broker cannot hold a caller for ever.
constexpr std::chrono::seconds kRpcTimeout{30};
// Replaces kRpcTimeout for the closing handshake, so that shutting down waits only briefly for a
// broker that no longer answers.
constexpr std::chrono::seconds kCloseTimeout{2};

// Splits into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and 500000 us.
timeval TimevalOf(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// Copies by length, since amqp_bytes_t carries no terminating null.
std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// The frame type is tested first because the payload is a union: its method member means something
// only in a method frame.
bool IsMethod(const amqp_frame_t& frame, amqp_method_number_t id) {
  return frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == id;
}

}  // namespace

std::string BrokerReason(std::uint16_t code, const std::string& text) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, text);
}

std::string AmqpConnection::StatusText(int status) { return amqp_error_string2(status); }

// An early return destroys c, whose destructor frees the library state and the socket attached to
// it. Failures from the dial onwards set broken_ first, so that the destructor does not attempt a
// closing handshake as well.
Result<std::unique_ptr<AmqpConnection>> AmqpConnection::Open(const Options& options) {
  auto c = std::make_unique<AmqpConnection>(Private{});
  c->state_ = amqp_new_connection();
  if (c->state_ == nullptr) return Fail("out of memory");
  amqp_socket_t* socket = amqp_tcp_socket_new(c->state_);
  if (socket == nullptr) return Fail("out of memory");
  timeval dial = TimevalOf(options.dial_timeout);
  if (int rc = amqp_socket_open_noblock(socket, options.host.c_str(), options.port, &dial); rc != AMQP_STATUS_OK) {
    c->broken_ = true;
    return Fail(fmt::format("dial tcp {}:{}: {}", options.host, options.port, StatusText(rc)));
  }
  c->fd_ = amqp_socket_get_sockfd(socket);
  timeval rpc = TimevalOf(kRpcTimeout);
  amqp_set_rpc_timeout(c->state_, &rpc);
  // The dial timeout also bounds the handshake, counted anew, so that a peer which accepts the
  // socket and then stays silent is given up too.
  amqp_set_handshake_timeout(c->state_, &dial);
  // Channel limit 0: the broker's own.
  amqp_rpc_reply_t login = amqp_login(c->state_, options.vhost.c_str(), 0, kFrameMax, options.heartbeat_s,
                                      AMQP_SASL_METHOD_PLAIN, options.username.c_str(), options.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    c->broken_ = true;  // a refused login or virtual host closes the connection
    if (login.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* close = static_cast<const amqp_connection_close_t*>(login.reply.decoded);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(c->state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return Fail(BrokerReason(close->reply_code, Text(close->reply_text)));
    }
    if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return Fail(StatusText(login.library_error));
    return Fail("unexpected answer to the login");
  }
  return c;
}

// The state is null only when its allocation failed. Otherwise it is freed whether or not the
// closing handshake is still worth trying.
AmqpConnection::~AmqpConnection() {
  if (state_ == nullptr) return;
  if (!broken_ && !closed_) {
    timeval quick = TimevalOf(kCloseTimeout);
    amqp_set_rpc_timeout(state_, &quick);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state_);
}

// Call this directly after the synchronous method it is about, since the library keeps only the
// latest reply. A refusal that closes just the channel leaves broken() false, and callers use that
// to tell a refused request from a lost connection.
Status AmqpConnection::LastReply(std::uint16_t channel) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      // After a timeout the answer may still arrive and be taken for that of a later call, so the
      // connection is not used again.
      broken_ = true;
      return Fail(StatusText(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        amqp_channel_close_ok_t ok{};
        // The broker holds the channel number until this answer arrives; OpenChannel can then use
        // it again.
        amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        return Fail(BrokerReason(close->reply_code, Text(close->reply_text)));
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        broken_ = true;
        return Fail(BrokerReason(close->reply_code, Text(close->reply_text)));
      }
      return Fail(fmt::format("unexpected method {}", amqp_method_name(r.reply.id)));
    default:
      return Fail("missing RPC reply type");
  }
}

// The direct result of the open call is not needed, because LastReply reports its failure with the
// reason.
Status AmqpConnection::OpenChannel(std::uint16_t channel) {
  amqp_channel_open(state_, channel);
  return LastReply(channel);
}

// Requires one of the two close methods: whatever is not a channel close is read as a connection
// close. WaitFrame checks this before calling.
std::string AmqpConnection::AnswerClose(const amqp_frame_t& frame, bool& connection_closed) {
  if (IsMethod(frame, AMQP_CHANNEL_CLOSE_METHOD)) {
    const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
    std::string reason = BrokerReason(close->reply_code, Text(close->reply_text));
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return reason;
  }
  const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
  std::string reason = BrokerReason(close->reply_code, Text(close->reply_text));
  amqp_connection_close_ok_t ok{};
  amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  broken_ = true;
  connection_closed = true;
  return reason;
}

// An error means the connection is gone. Success with got false covers both a timeout and an
// answered channel close; only the callback tells them apart, so a caller that cares about its
// channel must pass one.
Status AmqpConnection::WaitFrame(amqp_frame_t& frame, std::chrono::milliseconds timeout, bool& got,
                                 const std::function<void(std::uint16_t, const std::string&)>& on_channel_closed) {
  got = false;
  if (broken_) return Fail(StatusText(AMQP_STATUS_CONNECTION_CLOSED));
  // A zero timeout becomes a zero timeval, which polls; a null pointer would make the library
  // block.
  timeval tv = TimevalOf(timeout);
  int rc = amqp_simple_wait_frame_noblock(state_, &frame, &tv);
  if (rc == AMQP_STATUS_TIMEOUT) return {};
  if (rc != AMQP_STATUS_OK) {
    broken_ = true;
    return Fail(StatusText(rc));
  }
  if (IsMethod(frame, AMQP_CHANNEL_CLOSE_METHOD) || IsMethod(frame, AMQP_CONNECTION_CLOSE_METHOD)) {
    bool connection_closed = false;
    std::string reason = AnswerClose(frame, connection_closed);
    if (connection_closed) return Fail(reason);
    if (on_channel_closed) on_channel_closed(frame.channel, reason);
    return {};
  }
  got = true;
  return {};
}

// Repeats WaitFrame with a zero timeout until it hands over no frame. With a null on_frame the
// frames are read and dropped, which is enough to keep the connection serviced.
Status AmqpConnection::ReadPending(const std::function<void(const amqp_frame_t&)>& on_frame,
                                   const std::function<void(std::uint16_t, const std::string&)>& on_channel_closed) {
  for (;;) {
    amqp_frame_t frame;
    bool got = false;
    if (Status s = WaitFrame(frame, std::chrono::milliseconds(0), got, on_channel_closed); !s) return s;
    if (!got) return {};
    if (on_frame) on_frame(frame);
  }
}

// Frames or bytes the library has already taken off the socket are invisible to poll, so they are
// checked first. poll also reports a hangup or socket error unasked, so a dead socket counts as
// readable and the read that follows discovers the loss.
bool AmqpConnection::Readable() {
  if (amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_)) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// A repeated call, or one after a loss, succeeds without doing anything. broken_ is set before the
// result is examined, so that even a failed handshake leaves the connection unusable.
Status AmqpConnection::Close() {
  if (broken_ || closed_) return {};
  closed_ = true;
  timeval quick = TimevalOf(kCloseTimeout);
  amqp_set_rpc_timeout(state_, &quick);
  amqp_rpc_reply_t r = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  broken_ = true;
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return Fail(StatusText(r.library_error));
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Fail("unexpected answer to connection.close");
  return {};
}

}  // namespace rowcast::mq
