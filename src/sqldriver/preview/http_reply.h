// http_reply (formerly ginx): reading requests and writing replies the way
// every HTTP service of the platform does, so that clients see one format
// everywhere.
//
// An Exchange is one request being answered: the request as received, the
// reply under construction, a per-request value store and the request
// context that log lines are written with. The reply functions below write
// the whole reply and end the request's handling (ended() turns true); a
// handler returns after calling one.
//
// Replacement rules. Some platform paths store texts with placeholders:
//  - ParseJSON, for POST/PUT/PATCH under "/core" (except "/core/dataRecord"
//    and "/core/t/schema"), "/report" and "/warning", replaces the request's
//    project name with "__project_id__" in every text of the body; and, for
//    every path but those under "/core/data" and "/sqlFeed/preview", every
//    apostrophe in a text with "u+0027". The preview passes its statement and
//    credentials through unchanged: they are the caller's own and replacing
//    an apostrophe would break every text literal and such password.
//  - ResJSON, for GET, puts the project name back for "__project_id__", and
//    always turns "u+0027" back into an apostrophe.
//
// Thread-safety: an Exchange belongs to the one task serving its request.
// The functions are otherwise free of shared state.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/json_reader.h"
#include "sdk/base/json_writer.h"
#include "sdk/base/value.h"
#include "sqldriver/preview/response_error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace rowcast::preview {

// The key under which ResJSON keeps the bytes it wrote.
inline constexpr std::string_view kResBodyKey = "service/res-body";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

class Exchange {
 public:
  // Reads the request's body from the client; the error is what ResError
  // answers with.
  using BodyReader = std::function<Result<std::string>()>;
  // Whether the client has closed its connection; callable from any thread.
  using ClientGoneCheck = std::function<bool()>;

  // `request` and `response` must outlive the Exchange. Without `read_body`
  // the body is the one that came with `request`; without `client_gone` the
  // client never counts as gone.
  Exchange(const httplib::Request& request, httplib::Response& response, Context ctx = {},
           BodyReader read_body = {}, ClientGoneCheck client_gone = {});
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const std::string& method() const;
  const std::string& path() const;  // without the query
  // The body, read from the client when first asked for: a request refused
  // on its head is answered without reading it.
  Result<std::string_view> body();
  // The header's value ("" when absent); names match in any letter case.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The query parameter's value, "" when absent.
  std::string Query(std::string_view name) const;

  // The per-request value store.
  void Set(std::string key, std::string value);
  const std::string* Get(std::string_view key) const;

  const Context& context() const { return ctx_; }

  // Whether the client has gone (closed or reset its connection): nobody
  // will read the reply. Never blocks; may be asked from another thread
  // while the handler runs.
  bool ClientGone() const { return client_gone_ && client_gone_(); }

  // Writes the reply and ends the handling. REQUIRES: !ended().
  void Reply(int status, std::string_view content_type, std::string body);
  bool ended() const { return ended_; }

 private:
  const httplib::Request& request_;
  httplib::Response& response_;
  Context ctx_;
  BodyReader read_body_;
  ClientGoneCheck client_gone_;
  std::optional<Result<std::string>> body_;  // once read
  std::map<std::string, std::string, std::less<>> values_;
  bool ended_ = false;
};

// The header "x-request-project", else the query parameter of that name,
// else "default".
std::string GetProjectName(const Exchange& ex);

namespace detail {
// Parses the body and applies the replacement rules to its texts; the error
// is a ResponseError (status 400, code 100020001), or the body reader's.
Result<json::Document> ParseBody(Exchange& ex);
Error ParseError(const Error& err);
}  // namespace detail

// Decodes the request body into `target` (unknown members ignored, keys in
// any letter case). The error carries a ResponseError: status 400, code
// 100020001, message "解析请求参数发生错误 - <why>". `type_name` names the
// record in the reader's errors.
template <json::Bindable T>
Status ParseJSON(Exchange& ex, T& target, std::string_view type_name = "request") {
  Result<json::Document> doc = detail::ParseBody(ex);
  if (!doc) return Fail(doc.error());
  if (Status read = json::Read(*doc, json::Path(type_name), target); !read)
    return Fail(detail::ParseError(read.error()));
  return {};
}

// Writes `value` as the JSON reply with `status` (map keys ascending). A
// value that cannot be written (a NaN or infinity) gives status 500 and an
// empty body.
void ResJSON(Exchange& ex, int status, const Value& value);
void ResJSON(Exchange& ex, int status, const ErrorItem& item);
// ResJSON with status 200.
void ResSuccess(Exchange& ex, const Value& value);

// Writes the error reply for `error`: a ResponseError as it stands, any other
// error as ErrBadRequest with the error's text as message. `status`, when
// given, replaces the status. The underlying error is logged at error level
// (with its call stack from status 500 on).
void ResError(Exchange& ex, const Error& error, std::optional<int> status = std::nullopt);

}  // namespace rowcast::preview
