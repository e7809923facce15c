/*
 * Keeps messages in a directory as a queue that outlives the process: Append writes records to the
 * newest numbered segment file, Peek and Release take them from the oldest. A small head file
 * tells a reopened store where to read on; releases made since it was last written can be undone
 * by a crash, so their messages come out again. Files are deleted whole, so room comes back a
 * segment at a time. Open takes the directory's lock, loads what is there and then starts the
 * syncing thread. mu_ guards the queue's state; sync_mu_, taken before mu_, keeps syncs one at a
 * time.
 */
#include "sdk/mq/disk_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace rowcast::mq {
namespace {

using std::chrono::milliseconds;

// Reader fills its window with this much at a time, so one read serves many small records; a
// larger record gets a window of its own size.
constexpr std::size_t kWindowBytes = 256 << 10;
// Bounds of the segment size Open derives. Release also uses the lower one as the size below which
// a fully sent segment is kept and appended to further.
constexpr std::uint64_t kMinSegment = 64 << 10;
constexpr std::uint64_t kMaxSegment = 64 << 20;
constexpr std::string_view kSegmentSuffix = ".seg";

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::uint32_t Crc(const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths: feed long spans in pieces.
  while (size > 0) {
    const std::size_t piece = std::min<std::size_t>(size, 1u << 30);
    crc = crc32(crc, data, static_cast<uInt>(piece));
    data += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

template <typename T>
void PutLe(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

template <typename T>
T GetLe(const std::uint8_t* p) {
  T value = 0;
  // Each byte is widened to T before the shift; as a plain int, the upper bytes of a 64-bit value
  // would be shifted past its width.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

// Wall-clock time, because the value is stored and must still mean something after a restart; a
// steady clock would not.
std::int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Layout, all little-endian: magic (2), body length (4), CRC of the body (4), then the body: time
// (8), part count (1), each part as length (4) and bytes, and the payload up to the end. Parts "a"
// and "bc" with payload "hi" give a body of 8 + 1 + 5 + 6 + 2 = 22 bytes, a record of 32. The
// count has one byte, so callers must pass at most 255 parts.
void AppendRecord(std::string& out, std::span<const std::string_view> parts, std::string_view payload,
                  std::int64_t written_ms) {
  out.clear();
  PutLe<std::uint16_t>(out, store_format::kMagic);
  PutLe<std::uint32_t>(out, 0);  // length and CRC, filled in below
  PutLe<std::uint32_t>(out, 0);
  PutLe<std::uint64_t>(out, static_cast<std::uint64_t>(written_ms));
  out.push_back(static_cast<char>(parts.size()));
  for (std::string_view part : parts) {
    PutLe<std::uint32_t>(out, static_cast<std::uint32_t>(part.size()));
    out.append(part);
  }
  out.append(payload);
  const std::size_t body = out.size() - store_format::kHeaderBytes;
  const std::uint32_t crc = Crc(reinterpret_cast<const std::uint8_t*>(out.data()) + store_format::kHeaderBytes, body);
  for (std::size_t i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<char>((body >> (8 * i)) & 0xff);
    out[6 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  }
}

Status WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoText(errno));
    // A write that takes nothing is reported as a full disk; going round again could loop for
    // ever.
    if (n == 0) return Fail(ErrnoText(ENOSPC));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The sequence number of a segment file's name, or nothing for other files.
std::optional<std::uint64_t> SegmentNumber(std::string_view name) {
  // Exactly 20 digits and the suffix, as PathOf writes them, so "lock" and "head" in the same
  // directory are passed over.
  if (name.size() != 20 + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  std::uint64_t seq = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return std::nullopt;
    seq = seq * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return seq;
}

// Makes a newly created file's name durable: syncing the file's data alone need not save its
// directory entry. Best effort, a failure is not reported.
void SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

namespace store_format {

std::string EncodeRecord(std::span<const std::string_view> parts, std::string_view payload, std::int64_t written_ms) {
  std::string out;
  AppendRecord(out, parts, payload, written_ms);
  return out;
}

// Judges the bytes at the front of the span, which may hold more than one record. kNeedMore
// carries the total size wanted: first the header's, then, once the length is known, the whole
// record's.
Parsed ParseRecord(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) return {Parse::kNeedMore, kHeaderBytes};
  if (GetLe<std::uint16_t>(bytes.data()) != kMagic) return {};
  const std::uint32_t body = GetLe<std::uint32_t>(bytes.data() + 2);
  // 9 is the smallest body: 8 bytes of time and the part count. The upper bound keeps a damaged
  // length from making the reader fetch a huge span before the CRC can reject it.
  if (body < 9 || body > kMaxBody) return {};
  const std::size_t size = kHeaderBytes + body;
  if (bytes.size() < size) return {Parse::kNeedMore, size};
  if (Crc(bytes.data() + kHeaderBytes, body) != GetLe<std::uint32_t>(bytes.data() + 6)) return {};
  return {Parse::kRecord, size};
}

// Expects one record cut to its exact size, since the payload has no length of its own and is
// whatever follows the parts. Each part length is checked against the bytes left, so a body that
// does not add up gives nothing rather than a read past the end.
std::optional<StoredMessage> DecodeRecord(std::span<const std::uint8_t> record) {
  if (record.size() < kHeaderBytes + 9) return std::nullopt;
  const std::uint8_t* p = record.data() + kHeaderBytes;
  const std::uint8_t* end = record.data() + record.size();
  StoredMessage m;
  m.written_ms = static_cast<std::int64_t>(GetLe<std::uint64_t>(p));
  const std::size_t count = p[8];
  p += 9;
  m.parts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (end - p < 4) return std::nullopt;
    const std::uint32_t size = GetLe<std::uint32_t>(p);
    p += 4;
    if (static_cast<std::size_t>(end - p) < size) return std::nullopt;
    m.parts.emplace_back(reinterpret_cast<const char*>(p), size);
    p += size;
  }
  m.payload.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  return m;
}

// Two 8-byte numbers and the CRC of those 16 bytes, 20 in all. The size is fixed, so a later head
// overwrites an earlier one exactly.
std::string EncodeHead(Head head) {
  std::string out;
  PutLe<std::uint64_t>(out, head.segment);
  PutLe<std::uint64_t>(out, head.offset);
  PutLe<std::uint32_t>(out, Crc(reinterpret_cast<const std::uint8_t*>(out.data()), 16));
  return out;
}

std::optional<Head> DecodeHead(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 20) return std::nullopt;
  if (Crc(bytes.data(), 16) != GetLe<std::uint32_t>(bytes.data() + 16)) return std::nullopt;
  return Head{GetLe<std::uint64_t>(bytes.data()), GetLe<std::uint64_t>(bytes.data() + 8)};
}

}  // namespace store_format

// Reads one segment's records in order through a window of its bytes,
// stepping over damage one byte at a time.
class DiskStore::Reader {
 public:
  Reader(UniqueFd fd, std::uint64_t seq, std::uint64_t offset) : fd_(std::move(fd)), seq_(seq), offset_(offset) {}

  std::uint64_t seq() const { return seq_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t skipped_bytes() const { return skipped_bytes_; }
  std::uint64_t skipped_areas() const { return skipped_areas_; }

  // The next whole record before `end` (the segment's size), left unread:
  // Advance steps over it. Nothing, with the offset at `end`, when none is
  // left; damage on the way is stepped over and counted.
  std::optional<std::span<const std::uint8_t>> Next(std::uint64_t end) {
    bool in_damage = false;
    while (offset_ < end) {
      std::span<const std::uint8_t> bytes = Window(store_format::kHeaderBytes, end);
      store_format::Parsed parsed = store_format::ParseRecord(bytes);
      // Only a record larger than the window gets here with a size that fits: one of 300 KiB is
      // first seen through 256 KiB and then read whole. A length that reaches past `end` is not
      // fetched; it is a torn record or a damaged length, and the search goes on at the next byte.
      if (parsed.outcome == store_format::Parse::kNeedMore && offset_ + parsed.size <= end) {
        bytes = Window(parsed.size, end);
        parsed = store_format::ParseRecord(bytes);
      }
      if (parsed.outcome == store_format::Parse::kRecord) {
        std::span<const std::uint8_t> record = bytes.first(parsed.size);
        if (store_format::DecodeRecord(record)) return record;
      }
      if (bytes.empty()) break;  // unreadable: counted as damage below
      // Adjacent bad bytes make one area: five of them before a good record add 1 to the areas and
      // 5 to the bytes.
      if (!in_damage) ++skipped_areas_;
      in_damage = true;
      ++skipped_bytes_;
      ++offset_;
    }
    if (offset_ < end) {
      if (!in_damage) ++skipped_areas_;
      skipped_bytes_ += end - offset_;
    }
    offset_ = end;
    return std::nullopt;
  }

  void Advance(std::size_t size) { offset_ += size; }

 private:
  // At least `need` bytes from offset_ on (fewer only at `end` or on a read
  // error), from the window, which is read again when it falls short.
  std::span<const std::uint8_t> Window(std::size_t need, std::uint64_t end) {
    // The span returned points into window_, so it holds only until the next call; callers decode
    // or measure a record before they read on.
    const std::uint64_t want = std::min<std::uint64_t>(need, end - offset_);
    // The window also falls short when the segment has grown since it was read, which is how a
    // reader waiting at the end comes to see appended records.
    if (offset_ < window_start_ || offset_ + want > window_start_ + window_.size()) {
      const std::uint64_t size = std::min<std::uint64_t>(std::max<std::uint64_t>(want, kWindowBytes), end - offset_);
      window_.resize(static_cast<std::size_t>(size));
      window_start_ = offset_;
      std::size_t got = 0;
      while (got < window_.size()) {
        ssize_t n = ::pread(fd_.get(), window_.data() + got, window_.size() - got, static_cast<off_t>(offset_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // After a short read only the bytes really read remain, so the caller sees a shorter span,
      // not stale or zero bytes.
      window_.resize(got);
      // A window no longer than needed again: a huge record's bytes go.
      if (window_.capacity() > 2 * kWindowBytes && window_.size() <= kWindowBytes) window_.shrink_to_fit();
    }
    const std::size_t from = static_cast<std::size_t>(offset_ - window_start_);
    return std::span<const std::uint8_t>(window_).subspan(from);
  }

  UniqueFd fd_;
  std::uint64_t seq_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t skipped_bytes_ = 0;
  std::uint64_t skipped_areas_ = 0;
};

Result<std::unique_ptr<DiskStore>> DiskStore::Open(Options options) {
  if (options.dir.empty()) return Fail("mq.buffer.dir is empty");
  // A sixteenth of the bound, so dropping one segment gives up only a small share of the store: 16
  // MiB gives segments of 1 MiB, 1 GiB gives 64 MiB. Bounds below 1 MiB still get 64 KiB.
  if (options.segment_bytes == 0) options.segment_bytes = std::clamp(options.max_bytes / 16, kMinSegment, kMaxSegment);
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return Fail(fmt::format("{}: {}", options.dir, ec.message()));
  const std::string lock_path = options.dir + "/lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return Fail(fmt::format("{}: {}", lock_path, ErrnoText(errno)));
  // The lock lasts as long as lock_ keeps this descriptor open, and the system drops it if the
  // process dies, so a leftover lock file does not block the next start.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(fmt::format("{}: in use by another process (its lock file is held)", options.dir));
    return Fail(fmt::format("{}: {}", lock_path, ErrnoText(errno)));
  }
  auto store = std::make_unique<DiskStore>(Private{}, std::move(options), std::move(lock));
  // Loading ends before the thread starts, so the thread never meets a half-loaded store.
  if (Status s = store->Load(); !s) return Fail(s.error());
  store->syncer_ = std::jthread([s = store.get()](std::stop_token stop) { s->SyncLoop(stop); });
  return store;
}

DiskStore::DiskStore(Private, Options options, UniqueFd lock) : options_(std::move(options)), lock_(std::move(lock)) {}

// The thread is joined before the last sync, which saves what was appended or released since its
// final round. After a failed Load there is no thread to join.
DiskStore::~DiskStore() {
  if (syncer_.joinable()) {
    syncer_.request_stop();
    syncer_.join();
  }
  (void)SyncOnce();
}

std::string DiskStore::PathOf(std::uint64_t seq) const {
  return fmt::format("{}/{:020}{}", options_.dir, seq, kSegmentSuffix);
}

Status DiskStore::Load() {
  std::vector<std::uint64_t> seqs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.dir, ec)) {
    if (auto seq = SegmentNumber(entry.path().filename().string())) seqs.push_back(*seq);
  }
  if (ec) return Fail(fmt::format("{}: {}", options_.dir, ec.message()));
  std::sort(seqs.begin(), seqs.end());

  store_format::Head head;
  {
    const std::string path = options_.dir + "/head";
    MutexLock serial(sync_mu_);
    head_fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!head_fd_) return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
    // One byte more than a head has, so that a file that is too long is seen as such and refused
    // by DecodeHead.
    std::uint8_t bytes[21];
    ssize_t n = ::pread(head_fd_.get(), bytes, sizeof bytes, 0);
    if (n > 0) head = store_format::DecodeHead(std::span(bytes, static_cast<std::size_t>(n))).value_or(head);
  }

  MutexLock lock(mu_);
  std::uint64_t read_from = 0;
  // With a head of segment 7, offset 4096 and files 5 to 8, files 5 and 6 are deleted, 7 is
  // counted from 4096 and 8 from 0. If 7 itself is gone, the head's offset applies to no file and
  // 8 is read from its start.
  for (std::uint64_t seq : seqs) {
    if (seq < head.segment) {
      std::filesystem::remove(PathOf(seq), ec);  // wholly sent before
      continue;
    }
    Segment segment{seq, 0, 0};
    const bool first = segments_.empty();
    const std::uint64_t from = first && seq == head.segment ? head.offset : 0;
    if (Status s = ScanSegment(segment, from, seq == seqs.back()); !s) return s;
    // A file shorter than the head's offset is read from its end, so that records appended to it
    // next are still found.
    if (first) read_from = std::min(from, segment.size);
    segments_.push_back(segment);
    messages_ += segment.messages;
    bytes_ += segment.size;
  }
  if (segments_.empty()) {
    // A number above the head's, so that the old head's offset cannot be applied to this new file
    // on a later start.
    segments_.push_back(Segment{head.segment + 1, 0, 0});
    UniqueFd created(::open(PathOf(segments_.back().seq).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!created) return Fail(fmt::format("{}: {}", PathOf(segments_.back().seq), ErrnoText(errno)));
    SyncDirectory(options_.dir);
  }
  if (Status s = OpenForAppend(segments_.back().seq); !s) return s;
  if (Status s = OpenReaderLocked(read_from); !s) return s;
  opened_.messages = messages_;
  ReadNextLocked();
  head_dirty_ = true;  // the head file holds its 20 bytes from now on
  // SyncOnce takes sync_mu_ and then mu_ itself, so mu_ must be free by now.
  lock.Unlock();
  return SyncOnce();
}

// Counts the whole records of `segment` from `from` on; a torn end of the
// newest segment is cut off.
Status DiskStore::ScanSegment(Segment& segment, std::uint64_t from, bool newest) {
  const std::string path = PathOf(segment.seq);
  UniqueFd fd(::open(path.c_str(), newest ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
  segment.size = static_cast<std::uint64_t>(st.st_size);
  // The reader takes over the descriptor and keeps it open to the end of this function, so the raw
  // number stays usable for the cut below.
  const int raw = fd.get();
  Reader reader(std::move(fd), segment.seq, std::min(from, segment.size));
  std::uint64_t last_end = reader.offset();
  while (auto record = reader.Next(segment.size)) {
    ++segment.messages;
    reader.Advance(record->size());
    last_end = reader.offset();
  }
  opened_.skipped_bytes += reader.skipped_bytes();
  opened_.skipped_areas += reader.skipped_areas();
  // Everything after the last whole record goes, so that new records follow directly on good ones.
  // Older segments are not appended to and keep their damage, which readers step over.
  if (newest && last_end < segment.size && last_end >= from) {
    if (::ftruncate(raw, static_cast<off_t>(last_end)) != 0) return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
    ::fdatasync(raw);
    segment.size = last_end;
  }
  return {};
}

// O_APPEND puts each write at the file's current end, so after Append cuts off a partial record
// the next one starts where the good data stops.
Status DiskStore::OpenForAppend(std::uint64_t seq) {
  const std::string path = PathOf(seq);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
  // Shared, so that a sync still using the old descriptor keeps it open when RollLocked replaces
  // it.
  write_fd_ = std::make_shared<UniqueFd>(std::move(fd));
  return {};
}

Status DiskStore::OpenReaderLocked(std::uint64_t offset) {
  const std::uint64_t seq = segments_.front().seq;
  UniqueFd fd(::open(PathOf(seq).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(fmt::format("{}: {}", PathOf(seq), ErrnoText(errno)));
  reader_ = std::make_unique<Reader>(std::move(fd), seq, offset);
  return {};
}

// bytes_ counts whole files, records already released included, so Release alone makes no room
// until a segment is deleted. Append does not check the bound itself; its caller asks here first.
bool DiskStore::WouldOverflow(std::size_t record_bytes) const {
  MutexLock lock(mu_);
  return bytes_ + record_bytes > options_.max_bytes;
}

Status DiskStore::Append(std::span<const std::string_view> parts, std::string_view payload) {
  if (parts.size() > 255) return Fail("too many topic parts to store");
  MutexLock lock(mu_);
  // Checked before the write, so a segment may pass its limit by one record: at a limit of 64 KiB,
  // one of 65535 bytes still takes a record whole, one of 65536 is closed.
  if (segments_.back().size >= options_.segment_bytes) {
    if (Status s = RollLocked(); !s) return s;
  }
  AppendRecord(record_, parts, payload, NowMs());
  // The same limit as ParseRecord's; a larger body would be written and then skipped as damage
  // when read.
  if (record_.size() - store_format::kHeaderBytes > store_format::kMaxBody) return Fail("message too large to store");
  Segment& back = segments_.back();
  if (Status s = WriteAll(write_fd_->get(), record_.data(), record_.size()); !s) {
    // Nothing of a record that did not go whole stays behind.
    [[maybe_unused]] int rc = ::ftruncate(write_fd_->get(), static_cast<off_t>(back.size));
    return Fail(fmt::format("{}: {}", PathOf(back.seq), s.error().text()));
  }
  back.size += record_.size();
  ++back.messages;
  ++messages_;
  bytes_ += record_.size();
  // The record has reached the system, not yet the disk; the next SyncOnce or a roll makes it
  // durable.
  dirty_ = true;
  // With nothing peeked the reader stood at the end. Reading now lets oldest_ms, which looks only
  // at peeked_, see the new message.
  if (!peeked_) ReadNextLocked();
  return {};
}

// Begins a new segment; what went into the old one is made durable first.
Status DiskStore::RollLocked() {
  // The old file is synced here because SyncOnce only knows the current write_fd_ and would not
  // reach it after the switch.
  const std::uint64_t seq = segments_.back().seq + 1;
  ::fdatasync(write_fd_->get());
  if (Status s = OpenForAppend(seq); !s) return s;
  SyncDirectory(options_.dir);
  // Listed only once its file is open, so a failed roll leaves the store appending to the old
  // segment.
  segments_.push_back(Segment{seq, 0, 0});
  return {};
}

// Gives up the unsent messages of the oldest segment and returns their number, or 0 when there is
// nothing to drop. A sole segment is also the one being written, so a new one is begun first; if
// that fails, nothing is dropped.
std::uint64_t DiskStore::DropOldest() {
  MutexLock lock(mu_);
  if (segments_.size() == 1) {
    if (segments_.front().messages == 0) return 0;
    if (!RollLocked()) return 0;
  }
  const std::uint64_t dropped = segments_.front().messages;
  messages_ -= dropped;
  DeleteFrontLocked();
  return dropped;
}

// Removes the first segment (not the one appended to) and reads on in the next.
void DiskStore::DeleteFrontLocked() {
  // Needs at least two segments, so that one is left to read and append to. The caller takes the
  // segment's messages off messages_; only bytes_ is adjusted here.
  std::error_code ec;
  std::filesystem::remove(PathOf(segments_.front().seq), ec);
  bytes_ -= segments_.front().size;
  segments_.pop_front();
  peeked_.reset();
  head_dirty_ = true;
  if (!OpenReaderLocked(0)) reader_.reset();
  ReadNextLocked();
}

// Reads the next message into peeked_, moving past finished segments.
bool DiskStore::ReadNextLocked() {
  // Works in turn with DeleteFrontLocked, which calls back here after opening the next segment, so
  // one call passes over several segments with nothing left in them.
  peeked_.reset();
  while (reader_) {
    Segment& front = segments_.front();
    if (auto record = reader_->Next(front.size)) {
      peeked_ = store_format::DecodeRecord(*record);
      peeked_->segment = front.seq;
      peeked_->offset = reader_->offset();
      peeked_end_ = reader_->offset() + record->size();
      return true;
    }
    // The last segment is still being written; the reader stays at its end and goes on from there
    // after the next Append.
    if (segments_.size() == 1) return false;
    messages_ -= std::min(messages_, front.messages);  // none whole is left, whatever the count said
    DeleteFrontLocked();
    return peeked_.has_value();
  }
  return false;
}

// Returns a copy and leaves the message in the store, so repeated calls give the same one until it
// is released or dropped.
std::optional<StoredMessage> DiskStore::Peek() {
  MutexLock lock(mu_);
  if (!peeked_) ReadNextLocked();
  return peeked_;
}

void DiskStore::Release(const StoredMessage& message) {
  MutexLock lock(mu_);
  // DropOldest may have removed the message between Peek and Release. Its segment and offset then
  // no longer match, and the call does nothing instead of releasing a message that was not sent.
  if (!peeked_ || peeked_->segment != message.segment || peeked_->offset != message.offset) return;
  reader_->Advance(static_cast<std::size_t>(peeked_end_ - reader_->offset()));
  Segment& front = segments_.front();
  if (front.messages > 0) --front.messages;
  if (messages_ > 0) --messages_;
  head_dirty_ = true;
  if (ReadNextLocked() || segments_.back().size < kMinSegment) return;
  // Everything sent: a fresh segment lets the old one's blocks go, which a
  // full disk needs.
  if (RollLocked()) DeleteFrontLocked();
}

std::uint64_t DiskStore::messages() const {
  MutexLock lock(mu_);
  return messages_;
}

std::uint64_t DiskStore::bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

std::optional<std::int64_t> DiskStore::oldest_ms() const {
  MutexLock lock(mu_);
  if (!peeked_) return std::nullopt;
  return peeked_->written_ms;
}

Status DiskStore::Sync() { return SyncOnce(); }

void DiskStore::SyncLoop(std::stop_token stop) {
  Mutex mu;
  CondVar wake;
  // The callback takes mu so that its notification cannot fall between the loop's stop check and
  // its wait; without that, stopping could take a whole interval longer.
  std::stop_callback on_stop(stop, [&] {
    MutexLock lock(mu);
    wake.NotifyAll();
  });
  while (!stop.stop_requested()) {
    {
      MutexLock lock(mu);
      if (stop.stop_requested()) break;
      wake.WaitFor(mu, options_.sync_interval);
    }
    (void)SyncOnce();
  }
}

Status DiskStore::SyncOnce() {
  // Held throughout, so two callers cannot write the head in the wrong order and put an older
  // position over a newer one.
  MutexLock serial(sync_mu_);
  std::shared_ptr<UniqueFd> fd;
  std::optional<std::string> head;
  {
    // mu_ covers only the taking of what is to be written, so appends and reads go on during the
    // slow flushes below.
    MutexLock lock(mu_);
    if (dirty_) fd = write_fd_;
    dirty_ = false;
    if (head_dirty_ && reader_) head = store_format::EncodeHead({reader_->seq(), reader_->offset()});
    head_dirty_ = false;
  }
  // The segment's data goes before the head, so that the position saved next refers to bytes
  // already on disk.
  if (fd && ::fdatasync(fd->get()) != 0) return Fail(fmt::format("{}: {}", options_.dir, ErrnoText(errno)));
  if (!head) return {};
  // Rewritten in place, so that it needs no new blocks on a full disk; a
  // torn head fails its CRC and means "from the oldest segment".
  if (::pwrite(head_fd_.get(), head->data(), head->size(), 0) != static_cast<ssize_t>(head->size()) ||
      ::fdatasync(head_fd_.get()) != 0) {
    return Fail(fmt::format("{}/head: {}", options_.dir, ErrnoText(errno)));
  }
  return {};
}

}  // namespace rowcast::mq
