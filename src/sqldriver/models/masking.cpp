#include "sqldriver/models/masking.h"

#include <array>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "sdk/base/ascii.h"

namespace rowcast::models {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii::ToLower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// A key of a URL's query ("?password=x&sslmode=disable").
bool AtQueryKey(std::string_view text, std::size_t at) {
  return at > 0 && (text[at - 1] == '?' || text[at - 1] == '&');
}

// Where a key of a key=value list or of a URL's query may begin.
bool AtKeyStart(std::string_view text, std::size_t at) {
  return at == 0 || text[at - 1] == ';' || IsBlank(text[at - 1]) || AtQueryKey(text, at);
}

// The end of the value that starts at `at`: a '...' value with backslash
// escapes (libpq), a {...} value with "}}" for "}" (ODBC), or a bare one that
// ends at ";" or a blank, in a URL's query also at "&" or "#".
std::size_t ValueEnd(std::string_view text, std::size_t at, bool in_query) {
  const std::size_t n = text.size();
  if (at < n && text[at] == '\'') {
    for (std::size_t k = at + 1; k < n; ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '\'') {
        return k + 1;
      }
    }
    return n;
  }
  if (at < n && text[at] == '{') {
    for (std::size_t k = at + 1; k < n; ++k) {
      if (text[k] != '}') continue;
      if (k + 1 < n && text[k + 1] == '}') {
        ++k;
      } else {
        return k + 1;
      }
    }
    return n;
  }
  std::string_view ends = in_query ? ";&#" : ";";
  std::size_t k = at;
  while (k < n && ends.find(text[k]) == std::string_view::npos && !IsBlank(text[k])) ++k;
  return k;
}

// Where the value of a password pair starting at `at` begins, or nullopt.
std::optional<std::size_t> PasswordValueStart(std::string_view text, std::size_t at) {
  static constexpr std::array<std::string_view, 2> kKeys{"password", "pwd"};
  if (!AtKeyStart(text, at)) return std::nullopt;
  for (std::string_view key : kKeys) {
    if (!StartsWithIgnoringCase(text, at, key)) continue;
    std::size_t k = at + key.size();
    while (k < text.size() && IsBlank(text[k])) ++k;
    if (k >= text.size() || text[k] != '=') continue;
    ++k;
    while (k < text.size() && IsBlank(text[k])) ++k;
    return k;
  }
  return std::nullopt;
}

// Masks the password pairs of a key=value list; nullopt when it has none.
std::optional<std::string> MaskPairs(std::string_view dsn) {
  std::string out;
  bool found = false;
  std::size_t i = 0;
  while (i < dsn.size()) {
    if (std::optional<std::size_t> start = PasswordValueStart(dsn, i)) {
      const std::size_t end = ValueEnd(dsn, *start, AtQueryKey(dsn, i));
      found = true;
      out.append(dsn.substr(i, *start - i));
      if (end > *start) out.append(kPasswordMask);
      i = end;
      continue;
    }
    out.push_back(dsn[i++]);
  }
  if (!found) return std::nullopt;
  return out;
}

// Masks the password of "user:password@" in a URL or a MySQL DSN. The user
// part ends at the last "@" whatever follows, so a password with "@", "/" or
// ":" in it is masked whole even where the name is malformed.
std::string MaskUserInfo(std::string_view dsn) {
  const std::size_t scheme = dsn.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = dsn.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(dsn);
  const std::size_t colon = dsn.find(':', start);
  if (colon == std::string_view::npos || colon >= at || colon + 1 == at) return std::string(dsn);
  std::string out(dsn.substr(0, colon + 1));
  out.append(kPasswordMask);
  out.append(dsn.substr(at));
  return out;
}

// The end of the JSON string token that starts at `at` (a '"').
std::size_t StringEnd(std::string_view text, std::size_t at) {
  for (std::size_t k = at + 1; k < text.size(); ++k) {
    if (text[k] == '\\') {
      ++k;
    } else if (text[k] == '"') {
      return k + 1;
    }
  }
  return text.size();
}

std::optional<std::string> DecodeString(std::string_view token) {
  nlohmann::json j = nlohmann::json::parse(token, nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::string EncodeString(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && StartsWithIgnoringCase(a, 0, lower);
}

// The end of the JSON value that starts at `at`: a string, an object or an
// array with all it holds, or a bare token (number, true, false, null), which
// ends where the next member or the end of its container begins.
std::size_t JsonValueEnd(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '"') return StringEnd(text, at);
  if (at < text.size() && (text[at] == '{' || text[at] == '[')) {
    int depth = 0;
    for (std::size_t k = at; k < text.size(); ++k) {
      if (text[k] == '"') {
        k = StringEnd(text, k) - 1;
      } else if (text[k] == '{' || text[k] == '[') {
        ++depth;
      } else if ((text[k] == '}' || text[k] == ']') && --depth == 0) {
        return k + 1;
      }
    }
    return text.size();
  }
  std::size_t k = at;
  while (k < text.size() && text[k] != ',' && text[k] != '}' && text[k] != ']' && !IsBlank(text[k])) ++k;
  return k;
}

enum class Secret { kNone, kPassword, kDataSourceName };

Secret SecretOf(std::string_view key_token) {
  std::optional<std::string> key = DecodeString(key_token);
  if (!key) return Secret::kNone;
  if (IsPasswordKey(*key)) return Secret::kPassword;
  if (EqualsIgnoringCase(*key, "datasourcename")) return Secret::kDataSourceName;
  return Secret::kNone;
}

// The masked form of the value of a password member: a number or a truth
// value is as secret as a text; only an empty text and null show nothing.
std::string MaskedPassword(std::string_view value) {
  if (value.empty() || value == "\"\"" || value == "null") return std::string(value);
  return EncodeString(std::string(kPasswordMask));
}

// The masked form of the string token that is the value of a data-source name.
std::string MaskedName(std::string_view token) {
  std::optional<std::string> value = DecodeString(token);
  if (!value) return EncodeString(std::string(kPasswordMask));
  std::string masked = MaskDsnText(*value);
  return masked == *value ? std::string(token) : EncodeString(masked);
}

}  // namespace

bool IsPasswordKey(std::string_view key) { return EqualsIgnoringCase(key, "password"); }

std::string MaskDsnText(std::string_view dsn) {
  std::optional<std::string> masked = MaskPairs(dsn);
  // A URL may hold a password in its user part and another in its query.
  if (masked && dsn.find("://") == std::string_view::npos) return *masked;
  return MaskUserInfo(masked.value_or(std::string(dsn)));
}

std::string MaskDocument(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  std::size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '"') {
      out.push_back(doc[i++]);
      continue;
    }
    const std::size_t end = StringEnd(doc, i);
    const std::string_view token = doc.substr(i, end - i);
    std::size_t k = end;
    while (k < doc.size() && IsBlank(doc[k])) ++k;
    const bool is_key = k < doc.size() && doc[k] == ':';
    const Secret secret = is_key ? SecretOf(token) : Secret::kNone;
    if (secret == Secret::kNone) {
      out.append(token);
      i = end;
      continue;
    }
    // The key, the colon and the blanks up to the value.
    std::size_t v = k + 1;
    while (v < doc.size() && IsBlank(doc[v])) ++v;
    out.append(doc.substr(i, v - i));
    i = v;
    if (secret == Secret::kPassword) {
      const std::size_t value_end = JsonValueEnd(doc, i);
      out.append(MaskedPassword(doc.substr(i, value_end - i)));
      i = value_end;
    } else if (i < doc.size() && doc[i] == '"') {
      const std::size_t value_end = StringEnd(doc, i);
      out.append(MaskedName(doc.substr(i, value_end - i)));
      i = value_end;
    }
  }
  return out;
}

}  // namespace rowcast::models
