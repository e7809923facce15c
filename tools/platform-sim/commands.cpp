/*
 * Turns one line of text into one action on the server, the scripted answers or the open streams.
 * Handle splits off the first word and passes the trimmed rest to the matching handler, which
 * parses its arguments before it acts. Handlers report through the Status they return and print
 * nothing themselves, so a failure reaches the log in one place, prefixed with the command's name.
 */
#include "commands.h"

#include <charconv>

#include <google/protobuf/util/json_util.h>

namespace rowcast::platform_sim {
namespace {

// A newline is not in the set, so lines are expected without one; the \r lets a line that ended in
// CRLF still match.
constexpr std::string_view kSpaces = " \t\r";

// The result points into the caller's text, as do SplitWord's, and is valid only while that text
// lives.
std::string_view Trim(std::string_view text) {
  const auto begin = text.find_first_not_of(kSpaces);
  if (begin == std::string_view::npos) return {};
  // A non-space exists here, so the second search cannot fail: for "  ab " begin is 2, the last
  // match 3 and the length 2.
  return text.substr(begin, text.find_last_not_of(kSpaces) - begin + 1);
}

// Splits off the first word; the rest is trimmed.
std::pair<std::string_view, std::string_view> SplitWord(std::string_view text) {
  // Without this, leading spaces would give an empty first word; now it is empty only for blank
  // text. Spaces inside the rest, such as in JSON, are kept.
  text = Trim(text);
  const auto end = text.find_first_of(kSpaces);
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), Trim(text.substr(end))};
}

Result<StreamKind> StreamArgument(std::string_view name) {
  if (name.empty()) return Fail("missing stream name");
  auto kind = ParseStreamKind(name);
  if (!kind) return Fail("unknown stream " + std::string(name));
  return *kind;
}

// Sends `request` on every open stream of `kind`; fails when none took it.
Status SendToOpenStreams(StreamRegistry& registry, StreamKind kind,
                         const google::protobuf::Message& request) {
  int sent = 0;
  // A stream that refuses does not stop the loop, and one acceptance is enough for success.
  for (const auto& stream : registry.Streams(kind)) sent += stream->Send(request) ? 1 : 0;
  if (sent == 0) return Fail("no open " + std::string(StreamName(kind)));
  return {};
}

}  // namespace

CommandLoop::Next CommandLoop::Handle(std::string_view line) {
  const auto [command, args] = SplitWord(line);
  if (command.empty()) return Next::kContinue;
  if (command == "quit") return Next::kQuit;

  Status done;
  if (command == "send") done = Send(args);
  else if (command == "start") done = SendStart();
  else if (command == "health") done = SetHealth(args);
  else if (command == "end") done = End(args);
  else if (command == "stop") done = Stop();
  else if (command == "restart") done = Restart();
  else if (command == "unary") done = SetUnary(args);
  else done = Fail("unknown command");

  if (!done) log_.Emit(ErrorEvent(std::string(command) + ": " + done.error().text()));
  return Next::kContinue;
}

Status CommandLoop::Send(std::string_view args) {
  const auto [name, json] = SplitWord(args);
  auto kind = StreamArgument(name);
  if (!kind) return Fail(kind.error());
  auto request = ParseStreamRequest(*kind, json);
  if (!request) return Fail(request.error());
  return SendToOpenStreams(registry_, *kind, **request);
}

Status CommandLoop::SendStart() {
  // Comes first because the result of NextStartRequest is dereferenced unchecked below.
  if (!scripts_.has_start_config()) return Fail("no --start-config given");
  // Checked before taking a request id, so that a refused command uses none.
  if (registry_.Streams(StreamKind::kStart).empty()) return Fail("no open StartStream");
  return SendToOpenStreams(registry_, StreamKind::kStart, *scripts_.NextStartRequest());
}

Status CommandLoop::SetHealth(std::string_view args) {
  auto status = ParseServingStatus(std::string(args));
  if (!status) return Fail(status.error());
  scripts_.SetHealth(*status);
  return {};
}

Status CommandLoop::End(std::string_view args) {
  const auto [name, code_text] = SplitWord(args);
  auto kind = StreamArgument(name);
  if (!kind) return Fail(kind.error());
  // Stays 0, which ends the streams with OK, when no code is given.
  int code = 0;
  if (!code_text.empty()) {
    auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    // The end check refuses trailing text: "5x" parses as 5 but stops at the x. A number too large
    // for int is caught through ec.
    if (ec != std::errc() || end != code_text.data() + code_text.size() || code < 0 || code > 16)
      return Fail("status code must be a number from 0 to 16");
  }
  // Taken once, so the streams ended are the same ones that were checked for.
  auto streams = registry_.Streams(*kind);
  if (streams.empty()) return Fail("no open " + std::string(name));
  const grpc::Status status =
      code == 0 ? grpc::Status::OK : grpc::Status(static_cast<grpc::StatusCode>(code), "ended by the simulator");
  for (const auto& stream : streams) stream->End(status);
  return {};
}

Status CommandLoop::Stop() {
  if (!server_.running()) return Fail("not running");
  server_.Stop();
  return {};
}

Status CommandLoop::Restart() {
  // Unlike Stop, a server that is not running is no error here.
  if (server_.running()) server_.Stop();
  return server_.Start();
}

Status CommandLoop::SetUnary(std::string_view args) {
  const auto [method, json] = SplitWord(args);
  ::driver::Response answer;
  google::protobuf::util::JsonParseOptions options;
  // A misspelt field name makes the command fail instead of being dropped silently.
  options.ignore_unknown_fields = false;
  // Parses into a local message, so bad JSON leaves the previous answer in place.
  auto parsed = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &answer, options);
  if (!parsed.ok()) {
    return Fail("not a driver.Response in JSON form: " + std::string(parsed.message()));
  }
  return scripts_.SetUnaryAnswer(std::string(method), std::move(answer));
}

}  // namespace rowcast::platform_sim
