/*
 * Supports the logger tests with a fixed zone, captured output and checks on record text. Time
 * checks run as a chain: MaskTimes splits the text with Lines, and MaskTime cuts out the stamp,
 * has FullMatch take it apart and IsNow compare it with the clock. The stamp is masked when each
 * step succeeds; otherwise the record comes back unchanged. CapturedFd swaps a descriptor for a
 * temporary file and puts the original back on destruction, so captures of one descriptor must
 * nest.
 */
#include "test_support.h"

#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rowcast::logger::testing {
namespace {

// Runs during static initialisation. The final argument of setenv replaces a TZ inherited from the
// environment, and tzset makes the C library take up the new value.
const bool kZoneSet = [] {
  ::setenv("TZ", kTestZone, 1);
  ::tzset();
  return true;
}();

// Groups 1 to 6 of each pattern must be year, month, day, hour, minute and second, because IsNow
// reads them by position.
struct Stamp {
  std::string pattern;
  std::string_view start;  // text in front of the stamp
  char end;                // the character after it
};

const Stamp& StampOf(TimeForm form) {
  // The fraction is optional, has up to nine digits and may not end in zero: ".12" matches, ".120"
  // does not.
  static const Stamp json{R"(([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]{0,8}[1-9])?\+08:00)",
                          R"({"time":")", '"'};
  static const Stamp text{R"(([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\.[0-9]{3}\+08:00)", "time=",
                          ' '};
  static const Stamp plain{R"(([0-9]{4})/([0-9]{2})/([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}))", "", ' '};
  switch (form) {
    case TimeForm::kJson: return json;
    case TimeForm::kText: return text;
    case TimeForm::kPlain: return plain;
  }
  // Reached only by a value outside the three enumerators.
  return json;
}

// Whether the local date and time in `m` (UTC+8) is within a minute of now.
bool IsNow(const std::vector<std::string>& m) {
  using namespace std::chrono;
  auto num = [&](std::size_t i) { return std::stoi(m[i]); };
  year_month_day ymd{year(num(1)), month(static_cast<unsigned>(num(2))), day(static_cast<unsigned>(num(3)))};
  sys_seconds local = sys_days(ymd) + hours(num(4)) + minutes(num(5)) + seconds(num(6));
  // The fields were put together as if they were UTC, so the zone offset comes off here: 02:00 on
  // the 7th becomes 18:00 on the 6th.
  auto utc = local - hours(8);
  auto diff = floor<seconds>(system_clock::now()) - utc;
  // The pattern lets month 13 through; ok() rejects it.
  return ymd.ok() && diff >= -minutes(1) && diff <= minutes(1);
}

}  // namespace

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  std::fflush(nullptr);  // nothing buffered earlier may land in the capture
  file_ = (std::filesystem::temp_directory_path() / "logger_capture.XXXXXX").string();
  // mkstemp replaces the X's in place, so file_ holds the real name afterwards.
  int tmp = ::mkstemp(file_.data());
  // Must come before dup2, which closes what fd_ referred to.
  saved_ = ::dup(fd_);
  ::dup2(tmp, fd_);
  ::close(tmp);
}

CapturedFd::~CapturedFd() {
  // Text still buffered belongs to the capture, so it is flushed before the descriptor is
  // restored.
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::unlink(file_.c_str());
}

// Reads by name and does not flush, so text waiting in a stdio buffer is not included.
std::string CapturedFd::Text() const { return ReadFile(file_); }

Status MemoryOutput::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  // Copies the bytes, since the view need not outlive the call.
  writes_.emplace_back(record);
  return {};
}

std::vector<std::string> MemoryOutput::writes() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a test can go through it while other threads write.
  return writes_;
}

bool FullMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
  regex_t re;
  // The added parentheses anchor a whole alternation: "a|b" becomes "^(a|b)$". A pattern that does
  // not compile counts as no match.
  if (::regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0) return false;
  std::vector<regmatch_t> matches(re.re_nsub + 1);
  bool ok = ::regexec(&re, text.c_str(), matches.size(), matches.data(), 0) == 0;
  ::regfree(&re);
  if (!ok || groups == nullptr) return ok;
  groups->clear();
  // Group 1 is the anchoring group added above; it equals the whole text.
  groups->push_back(text);
  // Starts at 2 so that the pattern's own first group lands in groups[1].
  for (std::size_t i = 2; i < matches.size(); ++i) {
    const regmatch_t& g = matches[i];
    // An optional group that took no part has offset -1 and becomes an empty string, which keeps
    // the later groups at their numbers.
    groups->push_back(g.rm_so < 0 ? std::string() : text.substr(static_cast<std::size_t>(g.rm_so),
                                                                 static_cast<std::size_t>(g.rm_eo - g.rm_so)));
  }
  return true;
}

// A missing file reads as an empty string, the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  // Returned as text so that a failed comparison shows the path.
  if (gz == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// A last line without "\n" is kept as it is: "a\nb" gives "a\n" and "b".
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

std::string MaskTime(std::string_view record, TimeForm form) {
  const Stamp& stamp = StampOf(form);
  std::string line(record);
  if (!line.starts_with(stamp.start)) return line;
  std::size_t begin = stamp.start.size();
  // The plain stamp holds a space itself: it is the first 19 characters.
  std::size_t end = form == TimeForm::kPlain ? begin + 19 : line.find(stamp.end, begin);
  if (end == std::string::npos || end > line.size()) return line;
  std::string value = line.substr(begin, end - begin);
  std::vector<std::string> m;
  if (!FullMatch(value, stamp.pattern, &m) || !IsNow(m)) return line;
  return line.replace(begin, end - begin, "<T>");
}

std::vector<std::string> MaskTimes(std::string_view text, TimeForm form) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) out.push_back(MaskTime(line, form));
  return out;
}

}  // namespace rowcast::logger::testing
