// Network-error advice: TcpClientErrSuggest turns the common failures of a
// client connection (to a database, a device, a broker) into an advice code
// and a suggestion the operator reads in the log.
//
// Codes: 1 no advice, 2 time-out, 3 refused or aborted connection, 4 broken
// or reset connection, 5 connection closed by the peer (end of input).
// Codes 2 to 5 return a LogError (sdk/logger/log_error.h): the same text as
// the given error, plus the suggestion and the focus mark for the log.
//
// End of input is recognised by identity, not by text: an error made by
// EndOfInput or UnexpectedEndOfInput (or wrapping one) counts, whatever its
// text says.
//
// Pure functions; callable from any thread.
#pragma once

#include <utility>

#include "sdk/base/error.h"

namespace rowcast::api {

inline constexpr const char* kSuggestTimeout =
    "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)";
inline constexpr const char* kSuggestRefused = "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放";
inline constexpr const char* kSuggestMaxConnections = "检查服务端设备是否超过了最大连接数";
inline constexpr const char* kSuggestPeerClosed = "检查服务端设备是否关闭了连接";

// The end of an input stream: "EOF".
Error EndOfInput();
// An input stream that ended in the middle of a unit: "unexpected EOF".
Error UnexpectedEndOfInput();
// Whether `err` is, or wraps, one of the two errors above.
bool IsEndOfInput(const Error& err);

// The advice code and the error to log for `err` (see the file comment).
std::pair<int, Error> TcpClientErrSuggest(const Error& err);

}  // namespace rowcast::api
