// Errors that carry their HTTP reply, and the error body written for them.
//
// A ResponseError says what a failed request is answered with: the HTTP
// status, an application code written into the body, a message for the user,
// the member of the request the error concerns (empty for none) and the
// underlying error, if any. Its text (Text()) is the underlying error's text
// when there is one, else the message.
//
// Inside the service a ResponseError travels as an ordinary rowcast::Error
// whose payload is the ResponseError (AsError); ResError (http_reply.h) looks for
// that payload to tell a ResponseError from any other failure.
//
// The predefined errors (ErrBadRequest() ...) are made once, on first use, and
// never change; callers that adjust one work on a copy.
//
// Thread-safety: records are plain values; the predefined errors may be read
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sdk/base/error.h"
#include "sdk/base/value.h"

namespace rowcast::preview {

struct ResponseError {
  int Code = 0;                   // application code, written into the body
  std::string Message;            // message for the user
  int StatusCode = 0;             // HTTP status of the reply
  std::optional<Error> ERR;       // the underlying error
  std::string Field;              // request member concerned; empty for none
  Value Data;                     // template data for a message catalogue

  // ERR's text when ERR is present, else Message.
  const std::string& Text() const { return ERR ? ERR->text() : Message; }
  // An Error with Text() as its text (ERR as its cause) and this record as payload.
  Error AsError() const;
};

// The error body: members "code", "message", "field", "detail", in this order.
struct ErrorItem {
  int Code = 0;
  std::string Message;
  std::string Field;
  std::string Detail;
};

// The ResponseError carried by `error`, or nullptr for any other error.
const ResponseError* AsResponseError(const Error& error);

// Makes a ResponseError from `err`: ERR is `err` with the call stack of this
// point (its text unchanged), or absent when `err` is absent.
ResponseError WrapResponseWithFieldText(std::optional<Error> err, int status, std::string field, int code,
                                        Value data, std::string message);
// A ResponseError whose ERR is a new error with the message as its text.
ResponseError NewResponseWithFieldText(int status, std::string field, int code, Value data, std::string message);

template <class... A>
ResponseError WrapResponseWithField(std::optional<Error> err, int status, std::string field, int code, Value data,
                                    fmt::format_string<A...> format, A&&... values) {
  return WrapResponseWithFieldText(std::move(err), status, std::move(field), code, std::move(data),
                                   fmt::format(format, std::forward<A>(values)...));
}

template <class... A>
ResponseError NewResponseWithField(int status, std::string field, int code, Value data,
                                   fmt::format_string<A...> format, A&&... values) {
  return NewResponseWithFieldText(status, std::move(field), code, std::move(data),
                                  fmt::format(format, std::forward<A>(values)...));
}

template <class... A>
ResponseError NewResponse(int status, int code, Value data, fmt::format_string<A...> format, A&&... values) {
  return NewResponseWithFieldText(status, "", code, std::move(data), fmt::format(format, std::forward<A>(values)...));
}

// Status 400, no field, an empty map as Data.
template <class... A>
ResponseError New400Response(int code, fmt::format_string<A...> format, A&&... values) {
  return NewResponseWithFieldText(400, "", code, Value(Map{}), fmt::format(format, std::forward<A>(values)...));
}

// The predefined errors.
const ResponseError& ErrBadRequest();               // 400 400 "请求发生错误"
const ResponseError& ErrInvalidParent();            // 400 400 "无效的父级节点"
const ResponseError& ErrNotAllowDeleteWithChild();  // 400 400 "含有子级，不能删除"
const ResponseError& ErrNotAllowDelete();           // 400 400 "资源不允许删除"
const ResponseError& ErrInvalidUserName();          // 400 400 "无效的用户名"
const ResponseError& ErrInvalidPassword();          // 400 400 "无效的密码"
const ResponseError& ErrInvalidUser();              // 400 400 "无效的用户"
const ResponseError& ErrUserDisable();              // 400 400 "用户被禁用，请联系管理员"
const ResponseError& ErrNoPerm();                   // 401 401 "无访问权限"
const ResponseError& ErrInvalidToken();             // 401 401 "令牌失效"
const ResponseError& ErrNotToken();                 // 401 401 "未找到令牌"
const ResponseError& ErrNotFound();                 // 400 100030002 "资源不存在"
const ResponseError& ErrMethodNotAllow();           // 405 405 "方法不被允许"
const ResponseError& ErrTooManyRequests();          // 429 429 "请求过于频繁"
const ResponseError& ErrInternalServer();           // 500 500 "服务器发生错误"

}  // namespace rowcast::preview
