/*
 * Exercises the on-disk message store from outside: messages are appended, peeked at oldest first,
 * released, dropped, and read back after a reopen. Payloads carry running numbers, so what is
 * drained shows at once which messages were lost, repeated or out of order. Persistence is tested
 * by closing a store, in some tests altering its files, and opening the directory again. Full and
 * read-only disks are tmpfs mounts, and those tests skip where mounting fails. A second process
 * and a sudden end are played by forked children that leave through _exit. Each test declares its
 * TempDir before any store, so the directory outlives the store.
 */
#include "sdk/mq/disk_store.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace rowcast::mq {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A failed open is recorded as a test failure with the store's own error text, and the result is
// then null. With segment_bytes left at 0, the tests below expect a handful of records to share
// one segment.
std::unique_ptr<DiskStore> OpenOrDie(const std::string& dir, std::uint64_t max_bytes = 1 << 30,
                                     std::uint64_t segment_bytes = 0) {
  auto store = DiskStore::Open({.dir = dir, .max_bytes = max_bytes, .segment_bytes = segment_bytes});
  EXPECT_TRUE(store) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

// Appends the numbers from `from` up to but not including `to`; the table part cycles through t0,
// t1 and t2, so number 4 goes out as data, t1, payload-4. A failing ASSERT leaves only this
// helper, not the test that called it.
void AppendNumbered(DiskStore& store, int from, int to) {
  for (int i = from; i < to; ++i) {
    const std::string table = "t" + std::to_string(i % 3);
    const std::string_view parts[] = {"data", table};
    ASSERT_TRUE(store.Append(parts, "payload-" + std::to_string(i)));
  }
}

// Every payload left, oldest first, each released once read.
std::vector<std::string> Drain(DiskStore& store) {
  std::vector<std::string> payloads;
  // Peek does not advance by itself: without the Release the loop would get the same message for
  // ever. An empty store ends it.
  while (auto m = store.Peek()) {
    payloads.push_back(m->payload);
    store.Release(*m);
  }
  return payloads;
}

std::vector<std::string> Numbered(std::vector<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back("payload-" + std::to_string(n));
  return out;
}

std::vector<fs::path> Segments(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") found.push_back(e.path());
  }
  // A directory iterator gives no particular order; sorting makes the result the same on each run.
  std::sort(found.begin(), found.end());
  return found;
}

// The bytes that number i takes up in a segment, found with the store's own encoder. The parts and
// payload must stay the same as in AppendNumbered, since the damage cases compute file offsets and
// expected skipped bytes from this.
std::size_t RecordSize(int i) {
  const std::string table = "t" + std::to_string(i % 3);
  const std::string_view parts[] = {"data", table};
  return store_format::EncodeRecord(parts, "payload-" + std::to_string(i), 0).size();
}

TEST(DiskStore, HandsMessagesOutOldestFirstWithTheirParts) {
  TempDir tmp;
  auto store = OpenOrDie(tmp / "outbox");
  AppendNumbered(*store, 0, 5);
  EXPECT_EQ(store->messages(), 5u);
  auto first = store->Peek();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parts, (std::vector<std::string>{"data", "t0"}));
  EXPECT_GT(first->written_ms, 0);
  EXPECT_EQ(Drain(*store), Numbered({0, 1, 2, 3, 4}));
  EXPECT_EQ(store->messages(), 0u);
  // An empty store has no oldest message, so there is no time to report either.
  EXPECT_FALSE(store->oldest_ms());
}

TEST(DiskStore, APeekNotReleasedIsHandedOutAgain) {
  TempDir tmp;
  auto store = OpenOrDie(tmp / "outbox");
  AppendNumbered(*store, 0, 2);
  auto m = store->Peek();
  ASSERT_TRUE(m);
  // A second Peek without a Release must give the same message, so a send that failed can be tried
  // again.
  EXPECT_EQ(store->Peek()->payload, m->payload);
  EXPECT_EQ(Drain(*store), Numbered({0, 1}));
}

TEST(DiskStore, ReopeningResumesAfterWhatWasReleased) {
  TempDir tmp;
  {
    // Small segments of 64 KiB make 4000 records spread over several files, so the resume point
    // lies beyond the start of the store. The block closes this store before the directory is
    // opened again.
    auto store = OpenOrDie(tmp / "outbox", 1 << 30, 64 << 10);
    AppendNumbered(*store, 0, 4000);  // several segments
    for (int i = 0; i < 2500; ++i) store->Release(*store->Peek());
  }
  EXPECT_GT(Segments(tmp / "outbox").size(), 1u);
  auto store = OpenOrDie(tmp / "outbox", 1 << 30, 64 << 10);
  // 4000 appended less 2500 released leaves 1500; the two appended next make 1502, numbered 2500
  // to 4001.
  EXPECT_EQ(store->opened().messages, 1500u);
  EXPECT_EQ(store->opened().skipped_bytes, 0u);
  AppendNumbered(*store, 4000, 4002);
  std::vector<std::string> left = Drain(*store);
  ASSERT_EQ(left.size(), 1502u);
  EXPECT_EQ(left.front(), "payload-2500");
  EXPECT_EQ(left.back(), "payload-4001");
}

TEST(DiskStore, WhollySentSegmentsAreDeleted) {
  TempDir tmp;
  auto store = OpenOrDie(tmp / "outbox", 1 << 30, 64 << 10);
  AppendNumbered(*store, 0, 10000);
  const std::size_t before = Segments(tmp / "outbox").size();
  // With at least four segments to begin with, the checks below can tell deletion of sent segments
  // from a store that merely never grew.
  ASSERT_GT(before, 3u);
  const std::uint64_t bytes = store->bytes();
  Drain(*store);
  EXPECT_LE(Segments(tmp / "outbox").size(), 1u);
  EXPECT_LT(store->bytes(), bytes / 3);
}

// Damage of a closed store, and what is read back after it.
struct DamageCase {
  const char* name;
  // Changes the only segment of a store holding payload-0..4.
  void (*damage)(const fs::path& segment);
  // Numbers of the payloads still readable after the damage, in order.
  std::vector<int> delivered;
  // Bytes the reopened store must report as passed over: what is left in the file of the damaged
  // record, and nothing of its neighbours.
  std::uint64_t skipped_bytes;
};

void CutThreeBytes(const fs::path& segment) { fs::resize_file(segment, fs::file_size(segment) - 3); }

void FlipAByteOfTheThird(const fs::path& segment) {
  std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
  // Skips records 0 and 1, then goes 14 bytes into record 2. The parts and payload of that record
  // alone are 15 bytes (data, t2, payload-2), so the offset cannot run into record 3.
  const auto at = static_cast<std::streamoff>(RecordSize(0) + RecordSize(1) + 14);
  f.seekg(at);
  char c = 0;
  f.get(c);
  // Reading moved the position on, so it is set back to overwrite the same byte; a file stream
  // also needs a seek between reading and writing. The XOR below flips one bit, so the byte is
  // sure to change.
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x40));
}

void GarbleTheFirstLength(const fs::path& segment) {
  std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites bytes 2 to 5 of record 0 and leaves the file size alone. Records 1 to 4 are still
  // expected back, so reading must find the next record without relying on the damaged length.
  f.seekp(2);
  f.write("\xff\xff\xff\x7f", 4);
}

class DiskStoreDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DiskStoreDamage, SkipsTheDamagedRecordAndDeliversTheRest) {
  const DamageCase& c = GetParam();
  TempDir tmp;
  {
    auto store = OpenOrDie(tmp / "outbox");
    AppendNumbered(*store, 0, 5);
  }
  std::vector<fs::path> segments = Segments(tmp / "outbox");
  ASSERT_EQ(segments.size(), 1u);
  c.damage(segments[0]);

  auto store = OpenOrDie(tmp / "outbox");
  EXPECT_EQ(store->opened().messages, c.delivered.size());
  EXPECT_EQ(store->opened().skipped_bytes, c.skipped_bytes);
  // Each case harms one record, so the loss must be reported as a single area.
  EXPECT_EQ(store->opened().skipped_areas, 1u);
  AppendNumbered(*store, 5, 6);  // appends go on after the damage
  std::vector<int> expected = c.delivered;
  expected.push_back(5);
  EXPECT_EQ(Drain(*store), Numbered(expected));
}

// The cut case expects RecordSize(4) - 3 because three bytes of the last record are no longer in
// the file; the other two keep the file size, so the whole record counts as skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskStoreDamage,
    ::testing::Values(DamageCase{"truncated_mid_record", CutThreeBytes, {0, 1, 2, 3}, RecordSize(4) - 3},
                      DamageCase{"flipped_byte", FlipAByteOfTheThird, {0, 1, 3, 4}, RecordSize(2)},
                      DamageCase{"garbled_length", GarbleTheFirstLength, {1, 2, 3, 4}, RecordSize(0)}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

TEST(DiskStore, ADamagedHeadReplaysFromTheOldestSegment) {
  TempDir tmp;
  {
    auto store = OpenOrDie(tmp / "outbox");
    AppendNumbered(*store, 0, 3);
    // Releases payload-0, which the ruined head file then makes the store forget: it comes back
    // with the rest.
    store->Release(*store->Peek());
  }
  std::ofstream(tmp / "outbox/head", std::ios::binary | std::ios::trunc) << "garbage";
  auto store = OpenOrDie(tmp / "outbox");
  EXPECT_EQ(Drain(*store), Numbered({0, 1, 2}));  // again rather than lost
}

TEST(DiskStore, DropOldestGivesUpTheOldestSegmentOnly) {
  TempDir tmp;
  auto store = OpenOrDie(tmp / "outbox", 200 << 10, 64 << 10);
  // Both the count so far and the number of the next record. The loop stops before the append that
  // would pass 200 KiB, by which time the records fill more than one 64 KiB segment.
  int appended = 0;
  while (!store->WouldOverflow(RecordSize(appended))) AppendNumbered(*store, appended, appended + 1), ++appended;
  const std::uint64_t before = store->messages();
  const std::uint64_t dropped = store->DropOldest();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(store->messages(), before - dropped);
  EXPECT_FALSE(store->WouldOverflow(RecordSize(appended)));
  auto oldest = store->Peek();
  ASSERT_TRUE(oldest);
  // Numbering starts at 0, so after N messages are dropped from the front the oldest one left is
  // payload-N.
  EXPECT_EQ(oldest->payload, "payload-" + std::to_string(dropped));
}

TEST(DiskStore, DropOldestWithEverythingInOneSegmentBeginsANewOne) {
  TempDir tmp;
  auto store = OpenOrDie(tmp / "outbox");
  AppendNumbered(*store, 0, 3);
  // Held across the drop on purpose: releasing it afterwards must not lower the count or move past
  // payload-3, which is appended later.
  auto peeked = store->Peek();
  EXPECT_EQ(store->DropOldest(), 3u);
  store->Release(*peeked);  // given up meanwhile: nothing more leaves
  AppendNumbered(*store, 3, 4);
  EXPECT_EQ(store->messages(), 1u);
  EXPECT_EQ(Drain(*store), Numbered({3}));
}

TEST(DiskStore, AMissingDirectoryIsCreated) {
  TempDir tmp;
  auto store = OpenOrDie(tmp / "a/b/outbox");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/outbox"));
}

TEST(DiskStore, AnUnusableDirectoryIsAClearError) {
  TempDir tmp;
  // A plain file stands where a parent directory would have to be, so the directory cannot be
  // created, not even by root.
  std::ofstream(tmp / "file") << "x";
  auto store = DiskStore::Open({.dir = tmp / "file/outbox"});
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find(tmp / "file/outbox"), std::string::npos) << store.error().text();
}

// A tmpfs of its own (root only): small, or read-only.
class Tmpfs {
 public:
  // A failed mount is not an error here; the test asks mounted() and skips. Declare it after the
  // TempDir and before the store, so that it is unmounted between the two.
  Tmpfs(const std::string& dir, const char* options) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(DiskStore, AReadOnlyDirectoryIsAClearError) {
  TempDir tmp;
  fs::create_directories(tmp / "ro");
  Tmpfs ro(tmp / "ro", "size=1m");
  if (!ro.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Permission bits would not stop root, which the mount needs; a read-only mount does. A remount
  // ignores the source and type, hence the null pointers.
  ASSERT_EQ(::mount(nullptr, (tmp / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto store = DiskStore::Open({.dir = tmp / "ro"});
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("Read-only file system"), std::string::npos) << store.error().text();
}

TEST(DiskStore, AFullDiskFailsTheAppendAndLeavesNoTornRecord) {
  TempDir tmp;
  Tmpfs small(tmp / "small", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  int appended = 0;
  {
    auto store = OpenOrDie(tmp / "small/outbox");
    const std::string payload(1000, 'x');
    const std::string_view parts[] = {"data"};
    Status s;
    while ((s = store->Append(parts, payload))) ++appended;
    EXPECT_NE(s.error().text().find("No space left on device"), std::string::npos) << s.error().text();
    // The append that failed ends the loop uncounted, and the store must not count it either.
    EXPECT_EQ(store->messages(), static_cast<std::uint64_t>(appended));
    // Sending makes room once a segment has gone wholly.
    for (int i = 0; i < appended; ++i) store->Release(*store->Peek());
    EXPECT_EQ(store->bytes(), 0u);
    EXPECT_TRUE(store->Append(parts, payload));
    store->Release(*store->Peek());
  }
  // Guards against a pass in which the disk was full almost from the start.
  ASSERT_GT(appended, 50);
  auto store = OpenOrDie(tmp / "small/outbox");
  EXPECT_EQ(store->opened().skipped_bytes, 0u);
  EXPECT_EQ(store->opened().messages, 0u);
}

TEST(DiskStore, ASecondProcessOnTheSameDirectoryIsRefused) {
  TempDir tmp;
  // The child reports over `ready` whether it opened the store, and then holds it until a byte
  // arrives on `done`.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = DiskStore::Open({.dir = tmp / "outbox"});
    char c = store ? 'y' : 'n';
    [[maybe_unused]] ssize_t w = write(ready[1], &c, 1);
    [[maybe_unused]] ssize_t r = read(done[0], &c, 1);
    // Ends the child without running destructors; its copy of `tmp` would otherwise clean up the
    // directory the parent still uses.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto second = DiskStore::Open({.dir = tmp / "outbox"});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("in use by another process"), std::string::npos) << second.error().text();
  [[maybe_unused]] ssize_t w = write(done[1], "x", 1);
  int status = 0;
  // The child must be gone before the next open, since its hold on the directory may last until it
  // ends.
  waitpid(child, &status, 0);
  EXPECT_TRUE(DiskStore::Open({.dir = tmp / "outbox"}));  // free again once the other has gone
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(DiskStore, ACrashKeepsWhatWasAppendedAndReplaysWhatWasNotReleasedDurably) {
  TempDir tmp;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Assertions in a child would not reach the parent's test result, so each failed step becomes
  // exit status 1, checked after waitpid.
  if (child == 0) {
    // Durable only where the test says so.
    auto store = DiskStore::Open({.dir = tmp / "outbox", .sync_interval = std::chrono::hours(1)});
    if (!store) _exit(1);
    for (int i = 0; i < 100; ++i) {
      const std::string_view parts[] = {"data"};
      if (!(*store)->Append(parts, "payload-" + std::to_string(i))) _exit(1);
    }
    if (!(*store)->Sync()) _exit(1);
    (*store)->Release(*(*store)->Peek());
    if (!(*store)->Sync()) _exit(1);
    (*store)->Release(*(*store)->Peek());  // not made durable: sent again
    _exit(0);                              // no destructor, as after kill -9
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto store = OpenOrDie(tmp / "outbox");
  std::vector<std::string> left = Drain(*store);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.front(), "payload-1");
  // Of 100 messages only the release of payload-0 was synced, so payload-1 to payload-99 remain.
  EXPECT_EQ(left.size(), 99u);
}

}  // namespace
}  // namespace rowcast::mq
