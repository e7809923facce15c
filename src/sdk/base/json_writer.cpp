#include "sdk/base/json_writer.h"

#include "sdk/base/float_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "sdk/base/time_format.h"
#include "sdk/base/utf8.h"

namespace rowcast {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes from 0x80 up count as needing escape though valid UTF-8 is mostly copied unchanged: they
// must be decoded to find invalid bytes, U+2028 and U+2029.
constexpr bool NeedsEscape(unsigned char c, bool escape_html) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
         (escape_html && (c == '<' || c == '>' || c == '&'));
}

// NeedsEscape for every byte, without and with escape_html: for the bytes of
// a text that do not fill a vector, and to tell which byte of a vector
// needs the escape.
constexpr auto kNeedsEscape = [] {
  std::array<std::array<bool, 256>, 2> table{};
  for (int c = 0; c < 256; ++c) {
    table[0][c] = NeedsEscape(static_cast<unsigned char>(c), false);
    table[1][c] = NeedsEscape(static_cast<unsigned char>(c), true);
  }
  return table;
}();

// The end of the run of bytes from `i` on that need no escaping. Sixteen
// bytes at a time, as one vector (SSE2, NEON): log messages run to a
// kilobyte of plain ASCII between their few escapes and non-ASCII characters.
std::size_t PlainRunEnd(std::string_view v, std::size_t i, bool escape_html) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  using Lanes = std::uint64_t __attribute__((vector_size(16)));
  const auto splat = [](unsigned char c) { return Bytes16{} + c; };
  const Bytes16 quote = splat('"'), backslash = splat('\\'), space = splat(0x20), high = splat(0x80);
  const Bytes16 lt = splat('<'), gt = splat('>'), amp = splat('&');
  for (; i + sizeof(Bytes16) <= v.size(); i += sizeof(Bytes16)) {
    Bytes16 w;
    std::memcpy(&w, v.data() + i, sizeof w);
    // Each lane all ones where its byte needs escaping: below 0x20, 0x80 and
    // above (the start of a character to check), '"' or '\\'.
    auto hit = (w < space) | (w >= high) | (w == quote) | (w == backslash);
    if (escape_html) hit |= (w == lt) | (w == gt) | (w == amp);
    Lanes lanes;
    std::memcpy(&lanes, &hit, sizeof lanes);
    if ((lanes[0] | lanes[1]) != 0) break;
  }
  const std::array<bool, 256>& table = kNeedsEscape[escape_html];
  while (i < v.size() && !table[static_cast<unsigned char>(v[i])]) ++i;
  return i;
}

// Appends '"' and the longest leading part of `v` that needs no escaping,
// in one growth of `out` and one pass over `v`, and returns its length. When
// that is all of `v`, the closing '"' (and ':' after a key) is appended too.
// Keys and texts of messages are short and plain: separate scans and
// appends would each cost about as much as this.
std::size_t AppendQuotedPlainPart(std::string& out, std::string_view v, bool escape_html, bool key) {
  const std::size_t old = out.size();
  const std::size_t plain = PlainRunEnd(v, 0, escape_html);
  // Returns the size it made, not the second argument: libstdc++ 12 passes
  // the grown capacity there when the string had to grow.
  out.resize_and_overwrite(old + v.size() + 3, [&](char* p, std::size_t) {
    char* q = p + old;
    *q++ = '"';
    if (plain != 0) std::memcpy(q, v.data(), plain);
    q += plain;
    if (plain == v.size()) {
      *q++ = '"';
      if (key) *q++ = ':';
    }
    return static_cast<std::size_t>(q - p);
  });
  return plain;
}

// Appends `v` from byte `i` on, escaped, and the closing '"'.
void AppendEscapedRest(std::string& out, std::string_view v, std::size_t i, bool escape_html) {
  std::size_t start = i;
  while (i < v.size()) {
    i = PlainRunEnd(v, i, escape_html);
    if (i == v.size()) break;
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      std::size_t n = utf8::Decode(v, i).size;
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(v[i + 2]) & 0xFE) == 0xA8) {
        out.append(v.data() + start, i - start);
        out += (static_cast<unsigned char>(v[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
      } else if (n == 0) {
        out.append(v.data() + start, i - start);
        out += "\\ufffd";
        i += 1;
        start = i;
      } else {
        i += n;
      }
      continue;
    }
    out.append(v.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(v.data() + start, v.size() - start);
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view v, bool escape_html) {
  // A full plain copy has already written the closing quote; the escaping loop writes its own, so
  // it must run only when something is left.
  if (std::size_t plain = AppendQuotedPlainPart(out, v, escape_html, false); plain != v.size()) {
    AppendEscapedRest(out, v, plain, escape_html);
  }
}

void AppendJsonDouble(std::string& out, double v) { AppendShortestFloat(out, v, kJsonFloat); }

void AppendJsonFloat(std::string& out, float v) { AppendShortestFloat(out, v, kJsonFloat); }

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46, or "TWFu".
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
}

// Keeps a reference to `out`, which must outlive the writer.
JsonWriter::JsonWriter(std::string& out, Options options) : out_(out), options_(options) {}

void JsonWriter::BeforeValue() {
  // Key has already written the comma for this member, so its value only uses up the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // In [1,2] the 1 finds '\1', writes no comma and leaves '\0'; the 2 finds '\0' and writes one.
  // At top level there is no mark, so successive values get no separator.
  if (!first_.empty()) {
    if (first_.back() == '\0') out_ += ',';
    first_.back() = '\0';
  }
}

void JsonWriter::BeginObject() {
  // Must come before the push, so that the comma and the mark belong to the enclosing container.
  BeforeValue();
  out_ += '{';
  first_.push_back('\1');
}

void JsonWriter::EndObject() {
  out_ += '}';
  // Needs an open container. The enclosing one's mark is on top again, already '\0', so the next
  // sibling gets a comma.
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back('\1');
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  if (std::size_t plain = AppendQuotedPlainPart(out_, key, options_.escape_html, true); plain != key.size()) {
    AppendEscapedRest(out_, key, plain, options_.escape_html);
    // The fast path adds the colon only when the whole key was plain.
    out_ += ':';
  }
  after_key_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Unsupported(double v) {
  // Keeps the first failure only; later ones still write null, so the text stays well formed.
  if (!error_) error_ = Error(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  out_ += "null";
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) return Unsupported(v);
  AppendJsonDouble(out_, v);
}

void JsonWriter::Float(float v) {
  BeforeValue();
  if (!std::isfinite(v)) return Unsupported(v);
  AppendJsonFloat(out_, v);
}

void JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v, options_.escape_html);
}

void JsonWriter::Bytes(std::span<const std::uint8_t> v) {
  BeforeValue();
  // No base64 character needs escaping, so the text goes between bare quotes.
  out_ += '"';
  AppendBase64(out_, v);
  out_ += '"';
}

void JsonWriter::Time(rowcast::Time t) {
  BeforeValue();
  out_ += '"';
  AppendRFC3339(out_, t, TimeFraction::kTrimmed);
  out_ += '"';
}

// Copies the text unchecked and without applying escape_html; the caller must pass exactly one
// complete value.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

// Lists, maps and set references call back into Value, so stack use grows with nesting depth.
void JsonWriter::Value(const rowcast::Value& v) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::monostate) { w.Null(); }
    void operator()(bool b) { w.Bool(b); }
    void operator()(std::int8_t i) { w.Int(i); }
    void operator()(std::int16_t i) { w.Int(i); }
    void operator()(std::int32_t i) { w.Int(i); }
    void operator()(std::int64_t i) { w.Int(i); }
    void operator()(std::uint8_t u) { w.Uint(u); }
    void operator()(std::uint16_t u) { w.Uint(u); }
    void operator()(std::uint32_t u) { w.Uint(u); }
    void operator()(std::uint64_t u) { w.Uint(u); }
    void operator()(float f) { w.Float(f); }
    void operator()(double d) { w.Double(d); }
    void operator()(const std::string& s) { w.String(s); }
    void operator()(const rowcast::Bytes& b) { w.Bytes(b); }
    void operator()(rowcast::Time t) { w.Time(t); }
    void operator()(const List& list) {
      w.BeginArray();
      for (const auto& item : list) w.Value(item);
      w.EndArray();
    }
    void operator()(const Map& map) {
      w.BeginObject();
      for (const auto& [key, item] : map) {
        w.Key(key);
        w.Value(item);
      }
      w.EndObject();
    }
    void operator()(const Ref& ref) {
      // A reference is written as its target, leaving no sign of the indirection.
      if (ref.target) w.Value(*ref.target);
      else w.Null();
    }
  };
  std::visit(Visitor{*this}, v.storage());
}

Result<std::string> ToJson(const rowcast::Value& v) {
  std::string out;
  JsonWriter w(out);
  w.Value(v);
  // On failure the text, with null in place of the number, is dropped.
  if (!w.ok()) return Fail(*w.error());
  return out;
}

}  // namespace rowcast
