// Helpers shared by the logger tests: a fixed local time zone (UTC+8, set
// before main), temporary directories, capture of the standard streams, an
// in-memory output, and checks of record time stamps.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/logger/output.h"
#include "temp_dir.h"

namespace rowcast::logger::testing {

// The zone every test runs in: eight hours east of UTC, no daylight saving.
inline constexpr const char* kTestZone = "CST-8";

using rowcast::testing::TempDir;

// Redirects a descriptor (1 or 2) into a temporary file until destruction.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  // Everything written to the descriptor so far.
  std::string Text() const;

 private:
  int fd_;
  int saved_;
  std::string file_;
};

// Collects every write, one entry per Write call.
class MemoryOutput final : public Output {
 public:
  Status Write(std::string_view record) override;
  std::vector<std::string> writes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Whether all of `text` matches the POSIX extended regular expression
// `pattern`; the submatches go to `groups` ([0] is the whole text).
bool FullMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

std::string ReadFile(const std::string& path);
std::string Gunzip(const std::string& path);
// The lines of `text`, each with its "\n".
std::vector<std::string> Lines(std::string_view text);

enum class TimeForm { kJson, kText, kPlain };
// Checks the time stamp of one record — its form and that it is the local
// time (UTC+8) of a moment within a minute of now — and returns the record
// with the stamp replaced by "<T>". A stamp that fails the check is left in
// place, so the comparison that follows shows it.
std::string MaskTime(std::string_view record, TimeForm form);
std::vector<std::string> MaskTimes(std::string_view text, TimeForm form);

}  // namespace rowcast::logger::testing
