/*
 * Turns a request into an edited JSON document and turns a value or error into the reply's bytes.
 * Inbound, ParseBody pulls the body through Exchange::body, parses it and rewrites its texts
 * according to method and path. Outbound, both ResJSON overloads encode into a string and hand it
 * to ReplyJson, which reverses the rewriting, keeps a copy in the exchange's store and calls
 * Exchange::Reply. ResError first brings its error into a ResponseError, logs the cause and then
 * leaves through ResJSON as well.
 */
#include "sqldriver/preview/http_reply.h"

#include <httplib.h>

#include "sdk/logger/logger.h"

namespace rowcast::preview {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. With `from` "project", "a project" matches at 2, becomes "a __project_id__", and
// the search goes on at 2 + 14 = 16, the end. An empty `from` would match at every position and
// never finish, hence the early return.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Applies `edit` to every text of `doc`, member names included.
template <class Edit>
void EditTexts(json::Document& doc, const Edit& edit) {
  if (doc.is_string()) {
    edit(doc.get_ref<std::string&>());
  } else if (doc.is_array()) {
    for (json::Document& item : doc) EditTexts(item, edit);
  } else if (doc.is_object()) {
    // A member name cannot be changed in place, so the object is rebuilt under the edited names.
    // When two names become equal, as "it's" and "itu+0027s" do under the apostrophe rule, the
    // member visited last stays.
    json::Document renamed = json::Document::object();
    for (auto& [key, item] : doc.items()) {
      std::string name = key;
      edit(name);
      EditTexts(item, edit);
      renamed[name] = std::move(item);
    }
    doc = std::move(renamed);
  }
}

bool IsWrite(const Exchange& ex) {
  const std::string& m = ex.method();
  return m == "POST" || m == "PUT" || m == "PATCH";
}

// Schema documents are stored exactly as sent.
bool KeepsBodyAsSent(const Exchange& ex) { return IsWrite(ex) && StartsWith(ex.path(), "/core/t/schema"); }

bool StoresProjectPlaceholder(const Exchange& ex) {
  const std::string& p = ex.path();
  return IsWrite(ex) && ((StartsWith(p, "/core") && !StartsWith(p, "/core/dataRecord")) ||
                         StartsWith(p, "/report") || StartsWith(p, "/warning"));
}

// The method plays no part here. The prefix "/core/data" takes in "/core/dataRecord" too, while
// the preview path must match in full.
bool EscapesApostrophes(const Exchange& ex) {
  const std::string& p = ex.path();
  return !StartsWith(p, "/core/data") && p != "/sqlFeed/preview";
}

// Writes the encoded reply after the replacement rules.
void ReplyJson(Exchange& ex, int status, const JsonWriter& writer, std::string bytes) {
  if (!writer.ok()) {
    ex.Reply(500, "", "");
    return;
  }
  // Replies to other methods keep the placeholder as it is.
  if (ex.method() == "GET") ReplaceAll(bytes, "__project_id__", GetProjectName(ex));
  ReplaceAll(bytes, "u+0027", "'");
  // Stored before the move below empties `bytes`; a failed encoding returned earlier and stores
  // nothing.
  ex.Set(std::string(kResBodyKey), bytes);
  ex.Reply(status, kJsonContentType, std::move(bytes));
}

}  // namespace

Exchange::Exchange(const httplib::Request& request, httplib::Response& response, Context ctx,
                   BodyReader read_body, ClientGoneCheck client_gone)
    : request_(request),
      response_(response),
      ctx_(std::move(ctx)),
      read_body_(std::move(read_body)),
      client_gone_(std::move(client_gone)) {}

const std::string& Exchange::method() const { return request_.method; }
const std::string& Exchange::path() const { return request_.path; }
// The reader runs at most once: its result, failure included, stays in body_ and answers later
// calls. The view points into body_ or the request, so it must not outlive them.
Result<std::string_view> Exchange::body() {
  if (!read_body_) return std::string_view(request_.body);
  if (!body_) body_ = read_body_();
  if (!*body_) return Fail(body_->error());
  return std::string_view(**body_);
}

std::string Exchange::Header(std::string_view name) const {
  // httplib keeps headers in a map that compares names without regard to case.
  return request_.get_header_value(std::string(name));
}

bool Exchange::HasHeader(std::string_view name) const { return request_.has_header(std::string(name)); }

std::string Exchange::Query(std::string_view name) const { return request_.get_param_value(std::string(name)); }

void Exchange::Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }

const std::string* Exchange::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Exchange::Reply(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  // An empty content type bypasses set_content, so no Content-Type header is set here.
  if (content_type.empty()) {
    response_.body = std::move(body);
  } else {
    response_.set_content(std::move(body), std::string(content_type));
  }
  ended_ = true;
}

// An empty header counts as absent and falls through to the query, so the result is never empty.
std::string GetProjectName(const Exchange& ex) {
  std::string name = ex.Header("x-request-project");
  if (name.empty()) name = ex.Query("x-request-project");
  if (name.empty()) name = "default";
  return name;
}

namespace detail {

Error ParseError(const Error& err) {
  return WrapResponseWithField(err, 400, "", 100020001, Value(), "解析请求参数发生错误 - {}", err.text()).AsError();
}

Result<json::Document> ParseBody(Exchange& ex) {
  Result<std::string_view> body = ex.body();
  // Passed on unwrapped, so a reader's own status, such as 413 for an oversized body, reaches the
  // client instead of 400.
  if (!body) return Fail(body.error());
  Result<json::Document> doc = json::Parse(*body);
  if (!doc) return Fail(ParseError(doc.error()));
  if (KeepsBodyAsSent(ex)) return doc;
  // The project name goes first: once apostrophes are escaped, a name such as "o'b" would no
  // longer be found in the texts.
  if (StoresProjectPlaceholder(ex)) {
    const std::string project = GetProjectName(ex);
    EditTexts(*doc, [&](std::string& text) { ReplaceAll(text, project, "__project_id__"); });
  }
  if (EscapesApostrophes(ex)) EditTexts(*doc, [](std::string& text) { ReplaceAll(text, "'", "u+0027"); });
  return doc;
}

}  // namespace detail

void ResJSON(Exchange& ex, int status, const Value& value) {
  std::string bytes;
  JsonWriter w(bytes);
  w.Value(value);
  ReplyJson(ex, status, w, std::move(bytes));
}

void ResJSON(Exchange& ex, int status, const ErrorItem& item) {
  std::string bytes;
  JsonWriter w(bytes);
  w.BeginObject();
  w.Key("code");
  w.Int(item.Code);
  w.Key("message");
  w.String(item.Message);
  w.Key("field");
  w.String(item.Field);
  w.Key("detail");
  w.String(item.Detail);
  w.EndObject();
  ReplyJson(ex, status, w, std::move(bytes));
}

void ResSuccess(Exchange& ex, const Value& value) { ResJSON(ex, 200, value); }

void ResError(Exchange& ex, const Error& error, std::optional<int> status) {
  ResponseError r;
  if (const ResponseError* carried = AsResponseError(error)) {
    r = *carried;
  } else {
    r = ErrBadRequest();  // a copy: the predefined record never changes
    r.ERR = error;
    r.Message = error.text();
  }
  // Applied before the logging below, so the replaced status also decides whether a stack is
  // logged.
  if (status) r.StatusCode = *status;
  if (r.ERR) {
    if (r.Message.empty()) r.Message = r.ERR->text();
    if (r.StatusCode >= 500) {
      logger::WithContext(logger::NewStackContext(ex.context(), *r.ERR)).Errorf("{}", r.ERR->text());
    } else if (r.StatusCode >= 400) {
      logger::WithContext(ex.context()).Errorf("{}", r.ERR->text());
    }
  }
  // No message catalogue is installed: the record's own message is shown.
  const std::string message = r.Message.empty() ? r.Text() : r.Message;
  // The message is repeated under the field's own name: Field "name" gives the members code,
  // detail, message and name.
  if (!r.Field.empty()) {
    Map body{{"code", Value(static_cast<std::int64_t>(r.Code))},
             {"message", Value(message)},
             {"detail", Value(r.Text())}};
    body[r.Field] = Value(message);
    ResJSON(ex, r.StatusCode, Value(std::move(body)));
    return;
  }
  ResJSON(ex, r.StatusCode, ErrorItem{r.Code, message, r.Field, r.Text()});
}

}  // namespace rowcast::preview
