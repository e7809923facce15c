// LogCapture: sends the process's default logger to a JSON file of its own
// for the life of the object, and reads the records back for a test's
// assertions. Records can be read whole (Records, Matching, WaitFor) or as
// raw text from a mark on (Mark, Text, Count, WaitForText), for checks that
// look at exact bytes such as "\"level\":\"ERROR\",\"msg\":\"...\"".
//
// One capture at a time: the logger is process-wide, so a second capture
// takes it over until it ends; the destructor points the logger at standard
// error again. Records logged by other threads while a capture lives land in
// it too.
//
// Thread-safety: every const member may be called from any thread while
// the logger writes; construction and destruction replace the default
// logger and so must not race with another capture's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/logger/level.h"
#include "temp_dir.h"

namespace rowcast::testing {

// Picks log records (one parsed JSON object each).
using RecordMatch = std::function<bool(const nlohmann::json&)>;

// Records whose "msg" is exactly `msg`, starts with `prefix`, or contains `part`.
RecordMatch Msg(std::string msg);
RecordMatch MsgStartsWith(std::string prefix);
RecordMatch MsgContains(std::string part);

class LogCapture {
 public:
  explicit LogCapture(logger::LogLevel level = logger::InfoLevel);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every complete record so far, in order; a line still being written is
  // left out.
  std::vector<nlohmann::json> Records() const;
  // The "msg" of every record, in order.
  std::vector<std::string> Messages() const;
  std::vector<nlohmann::json> Matching(const RecordMatch& match) const;
  // The first record that matches, waiting up to `timeout` for one.
  std::optional<nlohmann::json> WaitFor(const RecordMatch& match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least `n` records match; false when the time ran out.
  bool WaitForCount(const RecordMatch& match, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // How far the log has been written: a position to pass as `from` below,
  // to look only at what comes later.
  std::size_t Mark() const;
  // The raw log text from `from` on.
  std::string Text(std::size_t from = 0) const;
  // How often `needle` occurs in Text(from).
  std::size_t Count(std::string_view needle, std::size_t from = 0) const;
  // Waits until `needle` occurs in Text(from); false when the time ran out.
  bool WaitForText(std::string_view needle, std::size_t from = 0,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  TempDir dir_;  // removed after the destructor has moved the logger away
  std::string path_;
};

}  // namespace rowcast::testing
