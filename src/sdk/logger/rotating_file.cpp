#include "sdk/logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace rowcast::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kCompressSuffix = ".gz";

Error ErrnoError(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The parts of a log file name that rotated names are built from:
// "app.log" → prefix "app-", extension ".log".
struct NameParts {
  fs::path dir;
  std::string prefix;
  std::string ext;
};

NameParts SplitName(const std::string& filename) {
  fs::path path(filename);
  std::string base = path.filename().string();
  std::size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return {dir, base.substr(0, base.size() - ext.size()) + "-", ext};
}

// "2024-05-06T10-11-12.345": the UTC stamp of rotated names.
std::string FormatStamp(Time when) {
  auto ms = std::chrono::floor<milliseconds>(when);
  auto day = std::chrono::floor<std::chrono::days>(ms);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Reads exactly `width` decimal digits at text[pos] and moves pos past them.
std::optional<int> ReadDigits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += width;
  return v;
}

bool ReadChar(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The inverse of FormatStamp; nullopt unless `stamp` is exactly of that form.
std::optional<Time> ParseStamp(std::string_view stamp) {
  std::size_t pos = 0;
  auto year = ReadDigits(stamp, pos, 4);
  bool ok = year && ReadChar(stamp, pos, '-');
  auto month = ok ? ReadDigits(stamp, pos, 2) : std::nullopt;
  ok = month && ReadChar(stamp, pos, '-');
  auto day = ok ? ReadDigits(stamp, pos, 2) : std::nullopt;
  ok = day && ReadChar(stamp, pos, 'T');
  auto hour = ok ? ReadDigits(stamp, pos, 2) : std::nullopt;
  ok = hour && ReadChar(stamp, pos, '-');
  auto minute = ok ? ReadDigits(stamp, pos, 2) : std::nullopt;
  ok = minute && ReadChar(stamp, pos, '-');
  auto second = ok ? ReadDigits(stamp, pos, 2) : std::nullopt;
  ok = second && ReadChar(stamp, pos, '.');
  auto millis = ok ? ReadDigits(stamp, pos, 3) : std::nullopt;
  if (!millis || pos != stamp.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + milliseconds(*millis);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with mode 0755 for every directory it creates.
Status MakeDirs(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(ErrnoError("can't make directories for new logfile", partial.string()));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(Error(fmt::format("can't make directories for new logfile: {} is not a directory", dir.string())));
  return {};
}

// One rotated file of this log found on disk.
struct RotatedFile {
  std::string path;
  std::string plain_name;  // the name without ".gz"
  Time time;
  bool compressed;
};

bool HasEnding(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The time of a rotated name "<prefix><stamp><ext>", if `name` is one.
std::optional<Time> TimeFromName(std::string_view name, const std::string& prefix, std::string_view ext) {
  if (!name.starts_with(prefix) || !HasEnding(name, ext) || name.size() < prefix.size() + ext.size())
    return std::nullopt;
  return ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
}

// The rotated files of `filename`, newest first.
std::vector<RotatedFile> ListRotatedFiles(const std::string& filename) {
  NameParts parts = SplitName(filename);
  std::string gz_ext = parts.ext + std::string(kCompressSuffix);
  std::vector<RotatedFile> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parts.dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (auto t = TimeFromName(name, parts.prefix, parts.ext)) {
      files.push_back({entry.path().string(), name, *t, false});
    } else if (auto tz = TimeFromName(name, parts.prefix, gz_ext)) {
      files.push_back({entry.path().string(), name.substr(0, name.size() - kCompressSuffix.size()), *tz, true});
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
  return files;
}

// Bytes of the log compressed at a time, each into a gzip member of its own;
// gzip reads the members back to back as one file. Large enough that the
// members' headers and fresh dictionaries cost nothing that shows, small
// enough that compressing holds little memory.
constexpr std::size_t kGzipMember = 256 * 1024;
// Room for one member: what does not shrink is stored (5 bytes of block
// header per 64 KiB), inside gzip's header and trailer.
constexpr std::size_t kPackedMember = kGzipMember + kGzipMember / 64 + 1024;

// One gzip member at a time, at ISA-L's level 1: as small as libdeflate's
// fastest level makes log records and about a third of its CPU, so the
// rotated files cost little beside the lines written into them.
class GzipMembers {
 public:
  GzipMembers() : work_(ISAL_DEF_LVL1_DEFAULT) {}

  // Compresses `plain` (at most kGzipMember bytes) into `packed` (kPackedMember
  // bytes); returns the member's size, 0 on failure.
  std::size_t Compress(std::span<const char> plain, std::span<char> packed) {
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.level = 1;
    stream.level_buf = work_.data();
    stream.level_buf_size = static_cast<std::uint32_t>(work_.size());
    stream.gzip_flag = IGZIP_GZIP;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    // ISA-L reads the input through a non-const pointer but does not write it.
    stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<std::uint32_t>(plain.size());
    stream.next_out = reinterpret_cast<std::uint8_t*>(packed.data());
    stream.avail_out = static_cast<std::uint32_t>(packed.size());
    if (isal_deflate_stateless(&stream) != COMP_OK) return 0;
    return stream.total_out;
  }

 private:
  std::vector<std::uint8_t> work_;  // the level's hash table and tokens
};

// Reads up to buf.size() bytes, fewer only at the end of the file; -1 on an error.
ssize_t ReadFull(int fd, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFull(int fd, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Gzips src into dst (created with src's permissions) and removes src; on any
// failure the partial dst is removed and src stays, to be retried next time.
Status CompressFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0) return Fail(ErrnoError("failed to open log file", src));
  UniqueFd out(::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return Fail(ErrnoError("failed to open compressed log file", dst));
  GzipMembers members;
  std::vector<char> plain(kGzipMember);
  std::vector<char> packed(kPackedMember);
  bool ok = true;
  // An empty file still becomes one (empty) member: a valid gzip file.
  for (bool first = true;; first = false) {
    const ssize_t n = ReadFull(in.get(), plain);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0 && !first) break;
    const std::size_t size = members.Compress({plain.data(), static_cast<std::size_t>(n)}, packed);
    if (size == 0 || !WriteFull(out.get(), {packed.data(), size})) {
      ok = false;
      break;
    }
    if (static_cast<std::size_t>(n) < plain.size()) break;
  }
  ok = ::close(out.release()) == 0 && ok;
  if (!ok) {
    ::unlink(dst.c_str());
    return Fail(Error("failed to compress log file " + src));
  }
  if (::unlink(src.c_str()) != 0) return Fail(ErrnoError("failed to remove log file", src));
  return {};
}

}  // namespace

RotatingFile::Options RotatingFile::OptionsFrom(const Config& config) {
  Options options;
  options.filename = config.OutputFile;
  constexpr std::int64_t kMaxMegabytes = INT64_MAX / kMegabyte;
  if (config.RotationSize > 0) options.max_bytes = std::min(config.RotationSize, kMaxMegabytes) * kMegabyte;
  options.max_backups = config.RotationCount;
  options.max_age_days = config.MaxAge;
  options.compress = true;
  return options;
}

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  std::thread thread;
  {
    MutexLock lock(tidy_mu_);
    stopping_ = true;
    thread = std::move(tidy_thread_);
  }
  tidy_cv_.NotifyAll();
  if (thread.joinable()) thread.join();
}

std::string RotatingFile::BackupName(const std::string& filename, Time when) {
  NameParts parts = SplitName(filename);
  return (parts.dir / (parts.prefix + FormatStamp(when) + parts.ext)).string();
}

std::string RotatingFile::FreeBackupName() const {
  // Two rotations within one millisecond would otherwise give the same name,
  // and the second rename would silently replace the first rotated file.
  Time when = Now();
  for (;;) {
    std::string name = BackupName(options_.filename, when);
    if (!Exists(name) && !Exists(name + std::string(kCompressSuffix))) return name;
    when += milliseconds(1);
  }
}

Status RotatingFile::Write(std::string_view record) {
  const std::size_t end = record.size();
  return WriteRecords(record, {&end, 1});
}

Status RotatingFile::WriteRecords(std::string_view records, std::span<const std::size_t> ends) {
  std::size_t unwritten = 0;
  return WriteCounting(records, ends, unwritten);
}

std::size_t RotatingFile::WriteRecordsCountingDrops(std::string_view records, std::span<const std::size_t> ends) {
  std::size_t unwritten = 0;
  (void)WriteCounting(records, ends, unwritten);
  return unwritten;
}

Status RotatingFile::WriteCounting(std::string_view records, std::span<const std::size_t> ends,
                                   std::size_t& unwritten) {
  MutexLock lock(mu_);
  Status refused;
  std::size_t begin = 0;  // of the first record not yet written
  for (std::size_t i = 0; i < ends.size();) {
    const auto len = static_cast<std::int64_t>(ends[i] - begin);
    if (len > options_.max_bytes) {
      if (refused.has_value()) {  // the first refusal is the one reported
        refused = Fail(Error(fmt::format("write length {} exceeds maximum file size {}", len, options_.max_bytes)));
      }
      ++unwritten;
      begin = ends[i++];
      continue;
    }
    if (!file_) {
      if (auto opened = OpenExistingOrNew(static_cast<std::size_t>(len)); !opened) {
        unwritten += ends.size() - i;
        return opened;
      }
    } else if (size_ + len > options_.max_bytes) {
      if (auto rotated = Rotate(); !rotated) {
        unwritten += ends.size() - i;
        return rotated;
      }
    }
    // This record and the ones after it that still fit into the file.
    const std::size_t first = i;
    std::size_t end = ends[i++];
    while (i < ends.size() && size_ + static_cast<std::int64_t>(ends[i] - begin) <= options_.max_bytes) end = ends[i++];
    if (auto written = WriteAll(records.substr(begin, end - begin)); !written) {
      unwritten += ends.size() - first;
      return written;
    }
    begin = end;
  }
  return refused;
}

Status RotatingFile::WriteAll(std::string_view record) {
  std::int64_t written = 0;
  while (!record.empty()) {
    ssize_t n = ::write(file_.get(), record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = ErrnoError("write", options_.filename);
      CutOff(written);
      return Fail(std::move(error));
    }
    size_ += n;
    written += n;
    record.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void RotatingFile::CutOff(std::int64_t written) {
  if (written == 0) return;
  // Records cut short (the disk full) would run into the next one and spoil
  // it too: the file ends where this write began, as if its records had been
  // dropped whole.
  const off_t end = ::lseek(file_.get(), 0, SEEK_CUR);
  if (end >= written && ::ftruncate(file_.get(), end - written) == 0) size_ -= written;
}

Status RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  RequestTidyUp();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(ErrnoError("error getting log file info", options_.filename));
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) > options_.max_bytes) return Rotate();
  UniqueFd fd(::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  // A file that exists but cannot be opened stays where it is: this record
  // is dropped and the next one tries the same file again.
  if (!fd) return Fail(ErrnoError("can't open log file", options_.filename));
  file_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

Status RotatingFile::OpenNew() {
  if (auto made = MakeDirs(SplitName(options_.filename).dir); !made) return made;
  mode_t mode = 0600;
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string backup = FreeBackupName();
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0)
      return Fail(ErrnoError("can't rename log file", backup));
  }
  UniqueFd fd(::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return Fail(ErrnoError("can't open new logfile", options_.filename));
  file_ = std::move(fd);
  size_ = 0;
  return {};
}

Status RotatingFile::Rotate() {
  file_.reset();
  if (auto opened = OpenNew(); !opened) return opened;
  RequestTidyUp();
  return {};
}

void RotatingFile::RequestTidyUp() {
  MutexLock lock(tidy_mu_);
  if (stopping_) return;
  tidy_requested_ = true;
  if (!tidy_thread_.joinable()) tidy_thread_ = std::thread([this] { TidyUpLoop(); });
  tidy_cv_.NotifyAll();
}

void RotatingFile::WaitForTidyUp() {
  MutexLock lock(tidy_mu_);
  while (!stopping_ && (tidy_requested_ || tidy_running_)) tidy_cv_.Wait(tidy_mu_);
}

void RotatingFile::TidyUpLoop() {
  MutexLock lock(tidy_mu_);
  for (;;) {
    while (!tidy_requested_ && !stopping_) tidy_cv_.Wait(tidy_mu_);
    if (stopping_) return;
    tidy_requested_ = false;
    tidy_running_ = true;
    lock.Unlock();
    TidyUpOnce();
    lock.Lock();
    tidy_running_ = false;
    tidy_cv_.NotifyAll();
  }
}

void RotatingFile::TidyUpOnce() {
  if (options_.max_backups == 0 && options_.max_age_days <= 0 && !options_.compress) return;
  std::vector<RotatedFile> files = ListRotatedFiles(options_.filename);
  std::vector<RotatedFile> remove;

  if (options_.max_backups > 0) {
    // A plain file and its ".gz" twin (left by an interrupted compression) count once.
    std::set<std::string> kept;
    std::vector<RotatedFile> remaining;
    for (auto& f : files) {
      kept.insert(f.plain_name);
      (kept.size() > options_.max_backups ? remove : remaining).push_back(std::move(f));
    }
    files = std::move(remaining);
  }
  if (options_.max_age_days > 0) {
    constexpr std::int64_t kMaxDays = 1'000'000;  // keeps the cutoff arithmetic in range
    auto cutoff = Now() - std::chrono::days(std::min(options_.max_age_days, kMaxDays));
    std::vector<RotatedFile> remaining;
    for (auto& f : files) (f.time < cutoff ? remove : remaining).push_back(std::move(f));
    files = std::move(remaining);
  }
  // Failures are dropped: the next run tries again.
  for (const auto& f : remove) ::unlink(f.path.c_str());
  if (!options_.compress) return;
  for (const auto& f : files) {
    if (f.compressed) continue;
    {
      MutexLock lock(tidy_mu_);
      if (stopping_) return;
    }
    (void)CompressFile(f.path, f.path + std::string(kCompressSuffix));
  }
}

}  // namespace rowcast::logger
