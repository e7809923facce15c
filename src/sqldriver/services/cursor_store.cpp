/*
 * Turns a table's read position into a small text file and back. Store runs each value through
 * ValueLine, FormatCursorFile puts the lines under a header and fingerprint, and the bytes reach
 * disk through WriteAll and a rename. Load goes the other way through ParseCursorFile, Fields and
 * ParseValue, and gives up at the first line it does not recognise. The writing and reading
 * helpers are pairs (Escape with Unescape, Hex with FromHex, ValueLine with ParseValue), so a
 * change to one side needs the same change to the other.
 */
#include "sqldriver/services/cursor_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "sdk/base/unique_fd.h"
#include "sdk/numberx/parse.h"

namespace rowcast::services {
namespace {

constexpr std::string_view kHeader = "rowcast-cursor 1";
constexpr std::string_view kSuffix = ".cursor";
constexpr std::size_t kMaxFileSize = 1 << 20;  // a cursor is a few lines; anything larger is not one

// Returns the digit's value, or -1 for a character that is not hex. Both cases are accepted
// because escapes are written in upper case and byte strings in lower case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes every byte for which `keep` is false, and % itself.
template <class Keep>
std::string Escape(std::string_view text, Keep keep) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A literal % must be escaped whatever `keep` says, or Unescape would read it as the start of
    // an escape: "5%" becomes "5%25".
    if (c != '%' && keep(b)) out += c;
    else out += fmt::format("%{:02X}", b);
  }
  return out;
}

// Undoes Escape for fields and file names alike: "a%2Fb" gives "a/b", since 2 * 16 + 15 is 47, the
// slash. Characters outside an escape pass through unchecked.
Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text. In "a%4" the % is at 1 and 1 + 2 reaches the size 3,
    // so it is refused before text[i + 2] is read.
    if (i + 2 >= text.size()) return Fail("cursor file: a cut % escape");
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail("cursor file: a bad % escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapeField(std::string_view text) {
  // Blanks separate fields and \n ends a line, so neither may stand raw in a field. Bytes from
  // 0x7F up are escaped too, which keeps the file plain ASCII.
  return Escape(text, [](unsigned char b) { return b > ' ' && b < 0x7F; });
}
std::string EscapeName(std::string_view text) {
  // The dot is escaped as well, which leaves it free to separate the instance from the table in a
  // file name.
  return Escape(text, [](unsigned char b) { return std::isalnum(b) || b == '-' || b == '_'; });
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<Bytes> FromHex(std::string_view text) {
  // Refusing an odd length here also keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) return Fail("cursor file: odd hex digits");
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("cursor file: not a hex digit");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Renders one value as a line of exactly four blank-separated fields, the shape ParseCursorFile
// expects. Fails for a kind without a text form here, and Store relies on that failure to refuse
// the cursor.
Result<std::string> ValueLine(const sql::Param& p) {
  const Value& v = p.value;
  std::string kind, text;
  if (const bool* b = v.get_if<bool>()) kind = "bool", text = *b ? "true" : "false";
  else if (const std::int64_t* i = v.get_if<std::int64_t>()) kind = "int", text = std::to_string(*i);
  else if (const std::uint64_t* u = v.get_if<std::uint64_t>()) kind = "uint", text = std::to_string(*u);
  else if (const double* d = v.get_if<double>()) kind = "float", text = fmt::format("{}", *d);
  else if (const std::string* s = v.get_if<std::string>()) kind = "text", text = EscapeField(*s);
  else if (const Bytes* bytes = v.get_if<Bytes>()) kind = "bytes", text = Hex(*bytes);
  else return Fail(fmt::format("cursor: a value of kind {} cannot be kept", KindName(v.kind())));
  // An empty field would vanish between the blanks: a lone % stands for it.
  if (text.empty()) text = "%";
  return fmt::format("value {} {} {}\n", kind, p.type.empty() ? "%" : EscapeField(p.type), text);
}

Result<Value> ParseValue(std::string_view kind, std::string_view text) {
  if (kind == "bool") {
    if (text == "true") return Value(true);
    if (text == "false") return Value(false);
    return Fail("cursor file: a bad bool");
  }
  if (kind == "int") {
    Result<std::int64_t> i = numberx::ParseInt(text);
    if (!i) return Fail("cursor file: a bad int");
    return Value(*i);
  }
  if (kind == "uint") {
    Result<std::uint64_t> u = numberx::ParseUint(text);
    if (!u) return Fail("cursor file: a bad uint");
    return Value(*u);
  }
  if (kind == "float") {
    Result<double> d = numberx::ParseFloat(text);
    if (!d) return Fail("cursor file: a bad float");
    return Value(*d);
  }
  if (kind == "text") {
    // A lone % can only mean the empty string: a text that really is "%" was written as "%25".
    if (text == "%") return Value(std::string());
    Result<std::string> s = Unescape(text);
    if (!s) return Fail(s.error());
    return Value(std::move(*s));
  }
  if (kind == "bytes") {
    Result<Bytes> b = FromHex(text == "%" ? "" : text);
    if (!b) return Fail(b.error());
    return Value(std::move(*b));
  }
  return Fail("cursor file: an unknown value kind");
}

// The blank-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // Runs of blanks are not merged: "a  b" gives "a", "" and "b", and an empty line gives one empty
  // field. A stray blank therefore changes the field count, and the caller refuses the line.
  while (at <= line.size()) {
    const std::size_t blank = line.find(' ', at);
    const std::size_t end = blank == std::string_view::npos ? line.size() : blank;
    out.push_back(line.substr(at, end - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  return out;
}

bool IsFingerprint(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    // Upper case is refused because CursorFingerprint writes lower case, so one fingerprint has
    // one spelling.
    if (HexDigit(c) < 0 || (c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
std::string ErrnoText(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  // write may take only part of the data, so the loop drops what was taken and goes on. A signal
  // causes a retry, and a result of 0 counts as failure, so the loop cannot spin without progress.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrnoText("cursor: cannot write", path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status SyncDirectory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return Fail(ErrnoText("cursor: cannot sync", dir));
  return {};
}

}  // namespace

std::string CursorFingerprint(std::string_view statement, const std::vector<std::string>& columns,
                              std::string_view source) {
  // FNV-1a, 64 bits: stable across builds and machines, which std::hash is not.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&h](std::string_view part) {
    for (char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    // Without a separator the columns "ab", "c" and "a", "bc" would hash alike.
    h ^= 0xff;  // a separator no text byte of UTF-8 is
    h *= 0x100000001b3ULL;
  };
  mix(statement);
  for (const std::string& c : columns) mix(c);
  mix(source);
  return fmt::format("{:016x}", h);
}

std::string FormatCursorFile(const StoredCursor& cursor) {
  std::string out = fmt::format("{}\nfingerprint {}\n", kHeader, cursor.fingerprint);
  for (const sql::Param& p : cursor.values) {
    // A value that ValueLine cannot render is left out without an error here. Store checks all
    // values first, so the files it writes have none missing.
    if (Result<std::string> line = ValueLine(p)) out += *line;
  }
  return out;
}

Result<StoredCursor> ParseCursorFile(std::string_view text) {
  if (text.size() > kMaxFileSize) return Fail("cursor file: too large");
  // A file that lost its tail usually lacks the last newline. The check also guarantees that the
  // find below always meets a \n.
  if (!text.ends_with('\n')) return Fail("cursor file: cut short");
  StoredCursor out;
  bool header = false, fingerprint = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!header) {
      if (line != kHeader) return Fail("cursor file: not a cursor file of this version");
      header = true;
      continue;
    }
    const std::vector<std::string_view> f = Fields(line);
    // A second fingerprint line fails this condition and ends up refused as an unknown line.
    if (f.size() == 2 && f[0] == "fingerprint" && !fingerprint) {
      if (!IsFingerprint(f[1])) return Fail("cursor file: a bad fingerprint");
      out.fingerprint = std::string(f[1]);
      fingerprint = true;
      continue;
    }
    if (f.size() == 4 && f[0] == "value") {
      Result<Value> v = ParseValue(f[1], f[3]);
      if (!v) return Fail(v.error());
      // The type is unescaped like a text field, so "timestamp%20with%20time%20zone" gets its
      // blanks back, and a lone % stands for an empty type name.
      Result<std::string> type = f[2] == "%" ? Result<std::string>("") : Unescape(f[2]);
      if (!type) return Fail(type.error());
      out.values.push_back(sql::Param{std::move(*v), std::move(*type)});
      continue;
    }
    return Fail("cursor file: an unknown line");
  }
  if (!header || !fingerprint) return Fail("cursor file: no fingerprint");
  if (out.values.empty()) return Fail("cursor file: no values");
  return out;
}

std::filesystem::path DirectoryCursorStore::PathOf(const CursorKey& key) const {
  // Instance "plant1" with table "meter/7" gives "plant1.meter%2F7.cursor".
  return dir_ / (EscapeName(key.instance) + "." + EscapeName(key.table) + std::string(kSuffix));
}

Result<std::optional<StoredCursor>> DirectoryCursorStore::Load(const CursorKey& key) {
  const std::filesystem::path path = PathOf(key);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A key with no file is a normal first run, not an error.
    if (errno == ENOENT) return std::optional<StoredCursor>();
    return Fail(ErrnoText("cursor: cannot read", path));
  }
  // One byte over the limit is enough for ParseCursorFile to see that a file is too large, without
  // reading all of it.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  Result<StoredCursor> cursor = ParseCursorFile(text);
  if (!cursor) return Fail(fmt::format("{}: {}", path.string(), cursor.error().text()));
  return std::optional<StoredCursor>(std::move(*cursor));
}

Status DirectoryCursorStore::Store(const CursorKey& key, const StoredCursor& cursor) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Fail(fmt::format("cursor: cannot make {}: {}", dir_.string(), ec.message()));
  // Every value is checked before a file is touched, so a cursor that cannot be kept whole leaves
  // the old one in place.
  for (const sql::Param& p : cursor.values) {
    if (Result<std::string> line = ValueLine(p); !line) return Fail(line.error());
  }
  const std::filesystem::path path = PathOf(key);
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    // O_TRUNC clears whatever an interrupted Store left under the same temporary name.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Fail(ErrnoText("cursor: cannot create", temporary));
    if (Status s = WriteAll(fd.get(), FormatCursorFile(cursor), temporary); !s) return s;
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (::fsync(fd.get()) != 0) return Fail(ErrnoText("cursor: cannot sync", temporary));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return Fail(ErrnoText("cursor: cannot rename to", path));
  // A failure here is reported although the new file already carries the final name.
  return SyncDirectory(dir_);
}

Result<std::vector<CursorKey>> DirectoryCursorStore::List() {
  std::vector<CursorKey> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    // The directory appears with the first Store, so its absence means an empty list.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(fmt::format("cursor: cannot list {}: {}", dir_.string(), ec.message()));
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // This also passes over temporary files, whose names end in ".tmp".
    if (!name.ends_with(kSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    // The first dot is the separator, since PathOf escapes dots within either part.
    const std::size_t dot = stem.find('.');
    if (dot == std::string::npos) continue;
    Result<std::string> instance = Unescape(stem.substr(0, dot));
    Result<std::string> table = Unescape(stem.substr(dot + 1));
    // A name that does not unescape is skipped, so one foreign file does not fail the whole
    // listing.
    if (instance && table) out.push_back(CursorKey{std::move(*instance), std::move(*table)});
  }
  return out;
}

Status DirectoryCursorStore::Reset(const CursorKey& key) {
  const std::filesystem::path path = PathOf(key);
  // Resetting a key that has no file succeeds, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoText("cursor: cannot remove", path));
  (void)SyncDirectory(dir_);  // the removal stands either way; a later Store syncs again
  return {};
}

}  // namespace rowcast::services
