// DiskStore: the queue's messages kept on disk while the broker cannot take
// them, so that neither an outage nor a restart of the process loses them.
//
// On disk, in one directory of its own:
//
//   lock                      flock'ed for the life of the store: a second
//                             process on the same directory fails to open it
//   head                      where reading resumes (see below)
//   00000000000000000001.seg  segment files, appended in order, the name
//   00000000000000000002.seg  being the segment's sequence number (20 digits)
//
// A segment is a run of records, with no header of its own. A record is
//
//   u16 magic 0x5243 ("CR" on disk)  | header, 10 bytes, little endian
//   u32 body length                  |
//   u32 CRC-32 (zlib) of the body    |
//   body: u64 time written (Unix ms), u8 part count n,
//         n × (u32 length, bytes)    -- the topic parts
//         the rest                   -- the payload
//
// The head file is 20 bytes: u64 segment number, u64 offset of the next
// record to read in it, u32 CRC-32 of those 16 bytes, rewritten in place. Records before it have
// been sent. A head that names a segment no longer there means "the oldest
// segment, from its start"; a missing or damaged head means the same.
//
// Durability: records are written to the segment at once (the page cache
// survives a crash of the process) and made durable by fdatasync at most
// `sync_interval` (100 ms) later, from a thread of the store; a power loss
// takes at most the records of that last interval. The head is rewritten
// on the same beat, so a restart sends again at most
// what was released during the last interval.
//
// Damage: a record whose magic, length or CRC does not hold, or that ends
// past the end of its segment (torn by a crash), is skipped byte by byte up
// to the next record that holds. Opening reads the whole store once, so
// that the count of messages is known and every damaged area is found; it
// is reported once, through `Opened::skipped_bytes`. A torn end of the
// newest segment is cut off, so that appends go on after the last whole
// record. Nothing in the files can make the store read out of bounds.
//
// Thread-safety: every method may be called from any thread; the store's
// lock is taken last, after any lock of its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/mutex.h"
#include "sdk/base/unique_fd.h"

namespace rowcast::mq {

// One message read back from the store.
struct StoredMessage {
  std::vector<std::string> parts;
  std::string payload;
  std::int64_t written_ms = 0;  // Unix time of the append, milliseconds
  // Where it was read, for Release.
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
};

// The parsing of one record from bytes, shared by the store and its fuzzer.
namespace store_format {
inline constexpr std::size_t kHeaderBytes = 10;
inline constexpr std::uint16_t kMagic = 0x5243;
// A body longer than this is taken for damage (MQTT's own limit is 256 MiB).
inline constexpr std::uint32_t kMaxBody = 256u << 20;

// The bytes of one record holding `parts` and `payload`, written at `written_ms`.
std::string EncodeRecord(std::span<const std::string_view> parts, std::string_view payload, std::int64_t written_ms);

enum class Parse { kRecord, kNeedMore, kDamaged };
struct Parsed {
  Parse outcome = Parse::kDamaged;
  std::size_t size = 0;  // kRecord: the record's bytes; kNeedMore: the bytes needed
};
// Looks at the record that `bytes` begins with. kNeedMore when `bytes` is too
// short to tell (the caller reads more, or, at the end of the segment,
// counts it as damaged).
Parsed ParseRecord(std::span<const std::uint8_t> bytes);
// The message of a record ParseRecord accepted; nothing when its body does
// not decode (counted as damage as well).
std::optional<StoredMessage> DecodeRecord(std::span<const std::uint8_t> record);

// The head file's 20 bytes, and their reading (nothing when damaged).
struct Head {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
};
std::string EncodeHead(Head head);
std::optional<Head> DecodeHead(std::span<const std::uint8_t> bytes);
}  // namespace store_format

class DiskStore {
 public:
  struct Options {
    std::string dir;
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    // Segment size at which a new segment begins; 0: max_bytes / 16,
    // between 64 KiB and 64 MiB.
    std::uint64_t segment_bytes = 0;
    std::chrono::milliseconds sync_interval{100};
  };
  // What opening found.
  struct Opened {
    std::uint64_t messages = 0;       // left by an earlier process, to be sent
    std::uint64_t skipped_bytes = 0;  // damaged or torn, skipped
    std::uint64_t skipped_areas = 0;  // runs of damaged bytes
  };

  // Creates the directory when missing, takes its lock and reads what is
  // there. Fails with the directory and the cause: unusable directory,
  // lock held by another process, unreadable files.
  static Result<std::unique_ptr<DiskStore>> Open(Options options);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  const Opened& opened() const { return opened_; }
  const std::string& dir() const { return options_.dir; }

  // Whether appending a record of about `record_bytes` would take the store
  // past max_bytes.
  bool WouldOverflow(std::size_t record_bytes) const EXCLUDES(mu_);
  // Appends one message as the newest. On a failed write (disk full, I/O
  // error) nothing of it stays and the cause is returned.
  Status Append(std::span<const std::string_view> parts, std::string_view payload) EXCLUDES(mu_);
  // Gives up the oldest segment's unsent messages (to make room); returns
  // how many. Nothing when everything is in the newest segment and that is
  // the only one with messages: it is closed and a new one begun first.
  std::uint64_t DropOldest() EXCLUDES(mu_);

  // The oldest unsent message, read (once) and kept until released; nothing
  // when the store is empty. Damage met here is skipped silently (opening
  // has reported it).
  std::optional<StoredMessage> Peek() EXCLUDES(mu_);
  // `message`, returned by Peek, has been sent: it leaves the store, unless
  // DropOldest gave it up meanwhile.
  void Release(const StoredMessage& message) EXCLUDES(mu_);

  std::uint64_t messages() const EXCLUDES(mu_);
  std::uint64_t bytes() const EXCLUDES(mu_);  // of the segment files
  // Write time of the oldest unsent message (Unix ms); nothing when empty.
  std::optional<std::int64_t> oldest_ms() const EXCLUDES(mu_);

  // Makes everything appended durable and writes the head now.
  Status Sync() EXCLUDES(mu_);

 private:
  struct Segment {
    std::uint64_t seq = 0;
    std::uint64_t size = 0;
    std::uint64_t messages = 0;  // whole records in it, from the read offset on for the first
  };
  struct Private {};

 public:
  DiskStore(Private, Options options, UniqueFd lock);  // use Open

 private:
  class Reader;

  Status Load() EXCLUDES(mu_);
  Status ScanSegment(Segment& segment, std::uint64_t from, bool newest) REQUIRES(mu_);
  Status OpenForAppend(std::uint64_t seq) REQUIRES(mu_);
  Status OpenReaderLocked(std::uint64_t offset) REQUIRES(mu_);
  Status RollLocked() REQUIRES(mu_);
  void DeleteFrontLocked() REQUIRES(mu_);
  bool ReadNextLocked() REQUIRES(mu_);
  std::string PathOf(std::uint64_t seq) const;
  void SyncLoop(std::stop_token stop);
  Status SyncOnce() EXCLUDES(mu_, sync_mu_);

  const Options options_;
  const UniqueFd lock_;
  Opened opened_;

  mutable Mutex mu_;
  std::deque<Segment> segments_ GUARDED_BY(mu_);  // oldest first; the last one is appended to
  std::uint64_t messages_ GUARDED_BY(mu_) = 0;
  std::uint64_t bytes_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<UniqueFd> write_fd_ GUARDED_BY(mu_);  // shared with the sync thread
  bool dirty_ GUARDED_BY(mu_) = false;                  // appended since the last fdatasync
  bool head_dirty_ GUARDED_BY(mu_) = false;             // released since the last head write
  std::string record_ GUARDED_BY(mu_);  // the append buffer, reused
  // Reading: the first segment, from its read offset on.
  std::unique_ptr<Reader> reader_ GUARDED_BY(mu_);
  std::optional<StoredMessage> peeked_ GUARDED_BY(mu_);
  std::uint64_t peeked_end_ GUARDED_BY(mu_) = 0;  // offset after the peeked record

  Mutex sync_mu_;  // one head write at a time
  UniqueFd head_fd_ GUARDED_BY(sync_mu_);

  std::jthread syncer_;  // last: stopped before the rest goes
};

}  // namespace rowcast::mq
