// The size-rotated log file: rotation, rotated names, compression, retention,
// permissions and refused writes, on real files in a temporary directory.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "sdk/logger/logger.h"
#include "sdk/logger/rotating_file.h"
#include "test_support.h"
#include "wait_until.h"

namespace rowcast::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::Gunzip;
using testing::ReadFile;
using testing::TempDir;

// Directory order is unspecified, so the names are sorted and the tests can index them. '-' sorts
// before '.', which puts "app-<stamp>" files first, oldest to newest, and "app.log" last.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps only the nine permission bits. `st` starts zeroed, so a path that does not exist reads as
// mode 0 and fails the comparison with an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The stream is a temporary that flushes and closes at the end of the statement, so the content is
// in the file on return. An existing file is truncated.
void WriteFile(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// `sys_days` counts from the UTC epoch, so the result does not depend on the local time zone the
// tests run in.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// Switches the global logger away from a test's log file, so the test can read that file while
// nothing more is logged to it.
Config StderrConfig() {
  Config config;
  config.Output = "stderr";
  return config;
}

// A zero for backups or age sets no limit: the run-of-records test passes 0 for both and expects
// both of its rotated files to remain.
RotatingFile::Options Opts(std::string filename, std::int64_t max_bytes = 100 * RotatingFile::kMegabyte,
                           std::uint64_t max_backups = 0, std::int64_t max_age_days = 0, bool compress = true) {
  RotatingFile::Options options;
  options.filename = std::move(filename);
  options.max_bytes = max_bytes;
  options.max_backups = max_backups;
  options.max_age_days = max_age_days;
  options.compress = compress;
  return options;
}

// The umask belongs to the whole process, so it is fixed for one test and then put back. With 022,
// a directory created with 0777 comes out as 0755 whatever umask the test run inherited.
class UmaskGuard {
 public:
  UmaskGuard() : old_(::umask(022)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs `fn` on a thread of its own that lacks the capabilities which let
// root ignore file modes, so a mode applies as it would to any other user.
// Capabilities belong to a thread: the rest of the process keeps them.
void WithFileModesEnforced(const std::function<void()>& fn) {
  // The join ends the thread before this function returns, so capturing `fn` by reference is
  // sound. A failed ASSERT leaves only the lambda: the failure is recorded, `fn` does not run, and
  // the calling test goes on.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // These capabilities are numbered below 32, so their bits are all in the first data word. Only
    // the effective set is changed, which is the one the kernel consults on file access.
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[0].effective &= ~(1u << cap);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    fn();
  }).join();
}

TEST(RotatingFileTest, BackupNames) {
  struct Case {
    std::string filename;
    std::string want;
  };
  // The stamp goes in front of the last extension only, so "app.tar.gz" is split before ".gz". A
  // name without an extension gets the stamp at its end, and one without a directory gains "./".
  const Case cases[] = {
      {"/var/log/app.log", "/var/log/app-2024-05-06T10-11-12.345.log"},
      {"logs/app", "logs/app-2024-05-06T10-11-12.345"},
      {"app.log", "./app-2024-05-06T10-11-12.345.log"},
      {"/d/app.tar.gz", "/d/app.tar-2024-05-06T10-11-12.345.gz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RotatingFile::BackupName(c.filename, At(2024, 5, 6, 10, 11, 12, 345)), c.want) << c.filename;
}

TEST(RotatingFileTest, RotatesAtOneMegabyteIntoAStampedGzipAndAFreshFile) {
  TempDir dir;
  Config config;
  config.Format = "json";
  config.Output = "file";
  config.OutputFile = dir / "app.log";
  config.RotationSize = 1;
  InitLogger(config);
  auto before = system_clock::now();
  // 6000 records of about 200 bytes: one rotation past 1 MiB.
  for (int i = 0; i < 6000; ++i) Infof("record {:05} {}", i, std::string(150, 'x'));
  auto after = system_clock::now();

  // The compression runs on the file's own thread: wait until it has done.
  const std::string gzName =
      R"(app-([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2})-([0-9]{2})-([0-9]{2})\.([0-9]{3})\.log\.gz)";
  std::vector<std::string> names;
  // A matching first name and exactly two entries mean the plain rotated file is already gone.
  // While compression is under way there is either a third entry or a first name without ".gz".
  rowcast::testing::WaitUntil([&] {
    names = Names(dir.path());
    return names.size() == 2 && testing::FullMatch(names[0], gzName);
  }, 30s);
  // Done before the assertions, because a failed ASSERT returns at once and would leave the global
  // logger writing into a directory that is about to be removed.
  InitLogger(StderrConfig());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[1], "app.log");
  std::vector<std::string> m;
  // `m[0]` is the whole name; `m[1]` to `m[7]` are year, month, day, hour, minute, second and
  // millisecond, in the order `At` takes them.
  ASSERT_TRUE(testing::FullMatch(names[0], gzName, &m)) << names[0];

  // The stamp is the UTC time of the rotation.
  auto num = [&](std::size_t i) { return std::stoi(m[i]); };
  Time stamp = At(num(1), static_cast<unsigned>(num(2)), static_cast<unsigned>(num(3)), num(4), num(5), num(6),
                  num(7));
  // The stamp has only milliseconds, so `before` is rounded down too. A rotation at .3459 is
  // stamped .345, which would otherwise compare as earlier than a `before` of .3457.
  EXPECT_GE(stamp, floor<milliseconds>(before));
  EXPECT_LE(stamp, after);

  std::string rotated = Gunzip(dir / names[0]);
  std::string current = ReadFile(dir / "app.log");
  EXPECT_LE(rotated.size(), 1u << 20);
  // The 300 bytes of slack are more than one record of about 200 bytes. A file that ended further
  // below the limit would have rotated while another record still fitted.
  EXPECT_GT(rotated.size() + 300, 1u << 20);  // filled up to the last record that fit
  EXPECT_TRUE(rotated.ends_with("\n"));
  // Nothing lost, nothing repeated, in order.
  auto lines = testing::Lines(rotated + current);
  ASSERT_EQ(lines.size(), 6000u);
  // The rotated text comes first in the joined string, so line i must carry number i. Padding to
  // five digits and the space after it keep one number from matching inside another.
  for (int i = 0; i < 6000; ++i)
    ASSERT_NE(lines[static_cast<std::size_t>(i)].find(fmt::format("record {:05} ", i)), std::string::npos) << i;
  // The compressed copy is a new file, so its mode has to be carried over from the log and is not
  // there by itself.
  EXPECT_EQ(ModeOf(dir / names[0]), ModeOf(dir / "app.log"));
}

// Text that does not shrink to nothing: numbers that change.
std::string ChangingNumbers(std::size_t size) {
  std::string text;
  // The multiplier spreads the numbers so neighbours differ. 700 KiB takes roughly 122,000 of
  // them, and 122,000 * 7919 is about 966 million, still within an `int`.
  for (int i = 0; text.size() < size; ++i) text += std::to_string(i * 7919 % 100003) + ',';
  // The last number may run past the end, so the text is cut: the caller needs the exact size. For
  // size 1, "0," becomes "0".
  text.resize(size);
  return text;
}

// Bytes that do not shrink at all, which the compression stores as they are.
std::string NoiseBytes(std::size_t size) {
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 noise(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(noise());
  return bytes;
}

// Sizes around the pieces the compression works in, of text and of bytes
// that do not shrink: each rotated file reads back whole, through zlib and
// through the gzip program.
TEST(RotatingFileTest, RotatedFilesOfAnySizeAreWholeGzipFiles) {
  struct Case {
    std::int64_t size;
    std::string (*content)(std::size_t);
  };
  for (const Case& c : {Case{1, ChangingNumbers}, Case{256 * 1024, ChangingNumbers},
                        Case{256 * 1024 + 1, ChangingNumbers}, Case{700 * 1024, ChangingNumbers},
                        Case{1, NoiseBytes}, Case{256 * 1024, NoiseBytes}, Case{700 * 1024, NoiseBytes}}) {
    const std::int64_t size = c.size;
    TempDir dir;
    // The content's length is also the file's maximum. The first write therefore fills the file
    // exactly, and the single byte that follows no longer fits and forces the rotation.
    RotatingFile file(Opts(dir / "app.log", size, 0));
    const std::string first = c.content(static_cast<std::size_t>(size));
    ASSERT_TRUE(file.Write(first).has_value());
    ASSERT_TRUE(file.Write("n").has_value());  // rotates
    // Compression runs in the background; without this wait the directory could still show the
    // plain rotated file or a half-written ".gz".
    file.WaitForTidyUp();
    const std::vector<std::string> names = Names(dir.path());
    ASSERT_EQ(names.size(), 2u) << size;
    ASSERT_TRUE(names[0].ends_with(".gz")) << names[0];
    EXPECT_EQ(Gunzip(dir / names[0]), first) << size;
    // `gzip -t` checks the stored checksum and length without writing output. The quotes keep the
    // shell from splitting the path.
    const std::string check = "gzip -t '" + (dir / names[0]) + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << size;
  }
}

TEST(RotatingFileTest, KeepsTheNewestRotatedFilesByCount) {
  TempDir dir;
  RotatingFile file(Opts(dir / "app.log", 10, 2));
  // Each write fills the 10-byte file, so each one after the first rotates. That rotates a, b, c
  // and d and leaves e in the log; a limit of two backups then keeps c and d.
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_TRUE(file.Write(std::string(10, c)).has_value());
  file.WaitForTidyUp();
  // Four rotations in the same instant still get distinct names.
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[2], "app.log");
  EXPECT_EQ(Gunzip(dir / names[0]), "cccccccccc");
  EXPECT_EQ(Gunzip(dir / names[1]), "dddddddddd");
  EXPECT_EQ(ReadFile(dir / "app.log"), "eeeeeeeeee");
}

TEST(RotatingFileTest, DeletesByAgeCompressesTheRestAndLeavesOtherFiles) {
  TempDir dir;
  auto now = system_clock::now();
  auto stampName = [&](auto age, std::string_view suffix) {
    std::string name = RotatingFile::BackupName(dir / "app.log", floor<milliseconds>(now - age));
    return name + std::string(suffix);
  };
  // Against the limit of 7 days, the files aged 10 and 9 days must go and those aged 1 and 2 days
  // must stay. Each side has a plain and a compressed file.
  std::string oldPlain = stampName(days(10), "");
  std::string oldGz = stampName(days(9), ".gz");
  std::string recent = stampName(days(1), "");
  std::string recentGz = stampName(days(2), ".gz");
  for (const auto& p : {oldPlain, oldGz, recent, recentGz}) WriteFile(p, "old records\n");
  // None of these is a rotated name of app.log: a suffix without a stamp, text that is no stamp,
  // another file's prefix, and a stamp with month 13. Tidying must leave them as they are.
  const std::vector<std::string> others = {"app.log.1", "app-notastamp.log", "other-2024-05-06T10-11-12.345.log",
                                           "app-2024-13-06T10-11-12.345.log"};
  for (const auto& name : others) WriteFile(dir / name, "x");

  RotatingFile file(Opts(dir / "app.log", 1 << 20, 0, 7));
  // There is no app.log yet and six bytes are far below the maximum, so nothing rotates here. The
  // first write alone has to start the tidy-up of files left from earlier runs.
  ASSERT_TRUE(file.Write("first\n").has_value());
  file.WaitForTidyUp();

  std::vector<std::string> want = others;
  want.push_back("app.log");
  want.push_back(fs::path(recent).filename().string() + ".gz");
  want.push_back(fs::path(recentGz).filename().string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
  EXPECT_EQ(Gunzip(recent + ".gz"), "old records\n");
  EXPECT_EQ(ReadFile(dir / "app.log"), "first\n");
}

TEST(RotatingFileTest, PlainFileAndItsGzipTwinCountOnce) {
  TempDir dir;
  auto now = floor<milliseconds>(system_clock::now());
  std::string a = RotatingFile::BackupName(dir / "app.log", now - hours(3));
  std::string b = RotatingFile::BackupName(dir / "app.log", now - hours(2));
  WriteFile(a, "a\n");
  WriteFile(b, "b\n");
  WriteFile(b + ".gz", "partial");  // left by an interrupted compression
  // With one backup allowed, `b` and its ".gz" must count as a single rotated file. The older `a`
  // is deleted, and `b` is compressed afresh over the partial twin, which is why the result unzips
  // to "b\n".
  RotatingFile file(Opts(dir / "app.log", 100 * RotatingFile::kMegabyte, 1));
  ASSERT_TRUE(file.Write("c\n").has_value());
  file.WaitForTidyUp();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{fs::path(b).filename().string() + ".gz", "app.log"}));
  EXPECT_EQ(Gunzip(b + ".gz"), "b\n");
}

TEST(RotatingFileTest, RefusesASingleWriteLargerThanTheMaximum) {
  TempDir dir;
  RotatingFile file(Opts(dir / "app.log", 100));
  auto refused = file.Write(std::string(101, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "write length 101 exceeds maximum file size 100");
  // The length is checked before the file is opened, so a refused first write does not even create
  // it. The limit is inclusive: the 100 bytes written next are accepted.
  EXPECT_FALSE(fs::exists(dir / "app.log"));
  EXPECT_TRUE(file.Write(std::string(100, 'y')).has_value());
  EXPECT_EQ(ReadFile(dir / "app.log"), std::string(100, 'y'));
}

TEST(RotatingFileTest, RunOfRecordsRotatesBetweenRecordsAndRefusesOnlyTheOversizedOne) {
  TempDir dir;
  const std::string path = dir / "app.log";
  RotatingFile file(Opts(path, 10, 0, 0, false));
  const std::string records = "aaaa\nbbbb\n" "cccccccccccc\n" "dd\n" "eeeeeee\n";
  // Each entry is the offset just past a record. The first two fill 10 bytes; the third is 23 - 10
  // = 13 bytes and is refused; "dd\n" rotates the full file; and 3 + 8 = 11 rotates once more
  // before the last record.
  const std::size_t ends[] = {5, 10, 23, 26, 34};
  auto written = file.WriteRecords(records, ends);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "write length 13 exceeds maximum file size 10");
  file.WaitForTidyUp();
  // Rotated names sort by time: the first file holds the first records that fit.
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(ReadFile(dir / names[0]), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(dir / names[1]), "dd\n");
  EXPECT_EQ(names[2], "app.log");
  EXPECT_EQ(ReadFile(path), "eeeeeee\n");
}

TEST(RotatingFileTest, OversizedRecordIsDroppedAndLoggingGoesOn) {
  TempDir dir;
  Config config;
  config.Output = "file";
  config.OutputFile = dir / "app.log";
  config.RotationSize = 1;
  InitLogger(config);
  // The message alone is 2 MiB against a rotation size of 1 MiB, so no empty file could hold it.
  // Only "next" may appear in the log afterwards.
  Infof("{}", std::string(2 << 20, 'x'));
  Infof("next");
  InitLogger(StderrConfig());
  auto records = testing::MaskTimes(ReadFile(dir / "app.log"), testing::TimeForm::kJson);
  EXPECT_EQ(records, std::vector<std::string>{R"({"time":"<T>","level":"INFO","msg":"next"})" "\n"});
}

TEST(RotatingFileTest, PermissionsOfNewDirectoriesAndFiles) {
  UmaskGuard umask;
  TempDir dir;
  std::string path = dir / "a/b/app.log";
  RotatingFile file(Opts(path, 10, 0, 0, false));
  ASSERT_TRUE(file.Write("12345").has_value());
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0755u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // The successor of a rotated file keeps the mode the operator gave it.
  ::chmod(path.c_str(), 0640);
  // 5 + 10 bytes exceed the maximum of 10, so this write rotates. The new file would start as 0600
  // if the mode of the old one were not carried over.
  ASSERT_TRUE(file.Write("6789012345").has_value());
  EXPECT_EQ(ModeOf(path), 0640u);
  file.WaitForTidyUp();
  for (const auto& name : Names(dir / "a/b")) {
    if (name != "app.log") {
      EXPECT_EQ(ModeOf(dir / ("a/b/" + name)), 0640u) << name;
    }
  }
}

TEST(RotatingFileTest, AppendsToAnExistingFileOnlyWhenTheWriteFits) {
  TempDir dir;
  std::string path = dir / "app.log";
  // The bytes already in the file count towards the maximum: 10 + 5 = 15 still fits, while one
  // more byte makes 16 and rotates before it is written.
  WriteFile(path, "0123456789");
  {
    RotatingFile file(Opts(path, 15, 0, 0, false));
    ASSERT_TRUE(file.Write("abcde").has_value());  // 15: still fits
  }
  EXPECT_EQ(ReadFile(path), "0123456789abcde");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"app.log"});
  {
    RotatingFile file(Opts(path, 15, 0, 0, false));
    ASSERT_TRUE(file.Write("f").has_value());  // 16: rotated first
    file.WaitForTidyUp();
  }
  EXPECT_EQ(ReadFile(path), "f");
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(dir / names[0]), "0123456789abcde");
}

TEST(RotatingFileTest, FailedOpenIsReportedAndRetried) {
  TempDir dir;
  WriteFile(dir / "blocker", "a file where a directory should be");
  // "blocker" is a regular file, so the log's directory cannot be created. Once it is gone, the
  // same object must succeed, which shows that a failed open is not remembered.
  RotatingFile file(Opts(dir / "blocker/app.log"));
  EXPECT_FALSE(file.Write("lost\n").has_value());
  fs::remove(dir / "blocker");
  EXPECT_TRUE(file.Write("kept\n").has_value());
  EXPECT_EQ(ReadFile(dir / "blocker/app.log"), "kept\n");
}

// A log file that exists but cannot be opened stays where it is: the record
// is dropped and the next record tries the same file again.
TEST(RotatingFileTest, ExistingFileThatCannotBeOpenedIsNeverMovedAside) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> block, unblock;
  };
  const Case cases[] = {
      {"read-only file",
       [](const std::string& path) { ::chmod(path.c_str(), 0400); },
       [](const std::string& path) { ::chmod(path.c_str(), 0600); }},
      {"a directory under the log file's name",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
         WriteFile(path + "/inside", "x");
       },
       [](const std::string& path) {
         fs::remove_all(path);
         WriteFile(path, "old\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "app.log";
    WriteFile(path, "old\n");
    // Construction does not open the log; the first write does. Blocking the path after this line
    // is therefore early enough to make that open fail.
    RotatingFile file(Opts(path));
    c.block(path);
    // Root would write to a 0400 file regardless, so the refused writes run without those
    // capabilities. The later successful write runs on the test's own thread.
    WithFileModesEnforced([&] {
      EXPECT_FALSE(file.Write("lost\n").has_value());
      EXPECT_FALSE(file.Write("lost again\n").has_value());
    });
    file.WaitForTidyUp();
    // A second name here would mean that the failed open had moved the existing log aside as if it
    // were rotated.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"app.log"});
    c.unblock(path);
    EXPECT_TRUE(file.Write("kept\n").has_value());
    EXPECT_EQ(ReadFile(path), "old\nkept\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"app.log"});
  }
}

}  // namespace
}  // namespace rowcast::logger
