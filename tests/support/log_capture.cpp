#include "log_capture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/logger/config.h"
#include "sdk/logger/logger.h"
#include "wait_until.h"

namespace rowcast::testing {
namespace {

// Polls `done` until it holds or `timeout` has passed; one last look after the deadline.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return WaitUntil(done, timeout) || done();
}

}  // namespace

RecordMatch Msg(std::string msg) {
  // A record without "msg" is treated as having an empty one, so Msg("") matches it.
  return [msg = std::move(msg)](const nlohmann::json& r) { return r.value("msg", "") == msg; };
}

RecordMatch MsgStartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const nlohmann::json& r) { return r.value("msg", "").starts_with(prefix); };
}

RecordMatch MsgContains(std::string part) {
  return [part = std::move(part)](const nlohmann::json& r) {
    return r.value("msg", "").find(part) != std::string::npos;
  };
}

LogCapture::LogCapture(logger::LogLevel level) : path_(dir_ / "rowcast.log") {
  logger::Config config;
  config.Level = level;
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = path_;
  logger::InitLogger(config);
}

LogCapture::~LogCapture() {
  // Starts from a fresh Config, so level and format become its defaults, not the values in force
  // before the capture.
  logger::Config config;
  config.Output = "stderr";
  logger::InitLogger(config);
}

std::vector<nlohmann::json> LogCapture::Records() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // no newline yet: the record is still being written
    // A complete line that is not JSON makes parse throw, and the exception passes through
    // Matching and the waits to the test.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& r : Records()) out.push_back(r.value("msg", ""));
  return out;
}

std::vector<nlohmann::json> LogCapture::Matching(const RecordMatch& match) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Records())
    if (match(r)) out.push_back(std::move(r));
  return out;
}

std::optional<nlohmann::json> LogCapture::WaitFor(const RecordMatch& match, std::chrono::milliseconds timeout) const {
  std::optional<nlohmann::json> found;
  PollUntil(
      [&] {
        auto all = Matching(match);
        // Records come in file order, so the front is the earliest match, even when several
        // arrived between two polls.
        if (!all.empty()) found = std::move(all.front());
        return found.has_value();
      },
      timeout);
  return found;
}

bool LogCapture::WaitForCount(const RecordMatch& match, std::size_t n, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return Matching(match).size() >= n; }, timeout);
}

std::size_t LogCapture::Mark() const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // A file that cannot be sized, for instance because it does not exist yet, counts as 0, so a
  // later Text(mark) starts at its beginning.
  return ec ? 0 : static_cast<std::size_t>(size);
}

std::string LogCapture::Text(std::size_t from) const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // A position at or past the end gives an empty string; substr alone would throw for one past the
  // end.
  return from < text.size() ? text.substr(from) : "";
}

std::size_t LogCapture::Count(std::string_view needle, std::size_t from) const {
  const std::string text = Text(from);
  std::size_t count = 0;
  // The search resumes after each hit, so overlapping ones are not counted: "aa" occurs twice in
  // "aaaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

bool LogCapture::WaitForText(std::string_view needle, std::size_t from, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return Count(needle, from) > 0; }, timeout);
}

}  // namespace rowcast::testing
