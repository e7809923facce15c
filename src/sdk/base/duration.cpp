/*
 * Converts between duration text and a signed nanosecond count. Parsing takes off the sign, sums
 * number-and-unit pairs as an unsigned magnitude and puts the sign back at the end; the settings
 * form only adds a unit to a bare number before handing it to the same parser. Formatting also
 * works on an unsigned magnitude and picks its units by size. Calls share no state.
 */
#include "sdk/base/duration.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

namespace rowcast {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Names are compared whole, so "m" is not taken for the start of "ms", and the order of the
// entries has no effect while the names differ.
constexpr std::array<Unit, 8> kUnits{{{"ns", kNanosecond},
                                      {"us", kMicrosecond},
                                      {"\xC2\xB5s", kMicrosecond},  // U+00B5 micro sign
                                      {"\xCE\xBCs", kMicrosecond},  // U+03BC Greek mu
                                      {"ms", kMillisecond},
                                      {"s", kSecond},
                                      {"m", kMinute},
                                      {"h", kHour}}};

Error Invalid(std::string_view original) {
  return Error(fmt::format("time: invalid duration \"{}\"", original));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Runs after the sign is gone, so "-0" and "+0" pass too; any other number without a unit fails
  // in the loop.
  if (text == "0") return Duration(0);
  if (text.empty()) return Fail(Invalid(original));

  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // magnitude limit (inclusive for negatives)
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(IsDigit(text[0]) || text[0] == '.')) return Fail(Invalid(original));
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < text.size() && IsDigit(text[i])) {
      // Tested before the multiplication and kept in a flag, since further digits could wrap
      // `whole` back to a small number.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    if (overflow) return Fail(Invalid(original));
    const bool had_whole = i > 0;
    // Fraction: keep the digits as a scaled value.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      std::size_t start = i;
      while (i < text.size() && IsDigit(text[i])) {
        // Digits that no longer fit are skipped, and `scale` stops growing with them, so frac /
        // scale keeps its value.
        if (frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    // "1.s" and ".5s" pass; a dot with no digit on either side fails.
    if (!had_whole && !had_frac) return Fail(Invalid(original));
    text.remove_prefix(i);
    // Unit.
    std::size_t unit_len = 0;
    while (unit_len < text.size() && text[unit_len] != '.' && !IsDigit(text[unit_len])) ++unit_len;
    if (unit_len == 0) return Fail(Error(fmt::format("time: missing unit in duration \"{}\"", original)));
    const std::string_view unit_name = text.substr(0, unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == unit_name) unit = &u;
    if (unit == nullptr)
      return Fail(Error(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_name, original)));
    text.remove_prefix(unit_len);

    // Dividing the limit first keeps the product below from wrapping.
    if (whole > kMax / unit->nanos) return Fail(Invalid(original));
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h", whole is 1, frac 5 and scale 10: 3.6e12 + 5 * (3.6e12 / 10) = 5.4e12 ns. The
      // cast drops any part of a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return Fail(Invalid(original));
    }
    total += v;
    if (total > kMax) return Fail(Invalid(original));
  }
  if (!negative && total > kMax - 1) return Fail(Invalid(original));
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the lowest int64, which has no
  // positive counterpart.
  const auto signed_total = negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
  return Duration(signed_total);
}

Result<Duration> ParseSettingsDuration(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // all_of holds for an empty range, so the emptiness test is what sends "" and a lone sign to
  // ParseDuration unchanged, to be refused there.
  const bool bare = !digits.empty() && std::all_of(digits.begin(), digits.end(), IsDigit);
  if (!bare) return ParseDuration(text);
  std::string with_unit(text);
  with_unit += "ns";
  return ParseDuration(with_unit);
}

std::string FormatDuration(Duration d) {
  // Go's time.Duration.String.
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negated as unsigned because the lowest int64 cannot be negated as a signed value.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  auto fraction = [](std::uint64_t v, int prec) {  // v / 10^prec, trailing zeros of the fraction dropped
    std::string digits;
    bool printed = false;
    std::string frac;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>('0' + v % 10);
      // Digits come lowest first, so zeros are dropped only until the first nonzero one: 1050 with
      // prec 3 gives "1.05", and 2000 gives "2" without a dot.
      printed = printed || digit != '0';
      if (printed) frac.insert(frac.begin(), digit);
      v /= 10;
    }
    digits = std::to_string(v);
    if (!frac.empty()) digits += "." + frac;
    return digits;
  };

  std::string out;
  if (u < kSecond) {
    if (u < kMicrosecond) out = std::to_string(u) + "ns";
    else if (u < kMillisecond) out = fraction(u, 3) + "\xC2\xB5s";
    else out = fraction(u, 6) + "ms";
  } else {
    std::uint64_t hours = u / kHour;
    std::uint64_t minutes = (u / kMinute) % 60;
    std::string seconds = fraction(u % kMinute, 9) + "s";
    // Once a larger unit is printed the smaller ones follow even at zero: one hour is "1h0m0s", 90
    // seconds "1m30s".
    if (hours > 0) out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
    else if (minutes > 0) out = std::to_string(minutes) + "m" + seconds;
    else out = seconds;
  }
  return negative ? "-" + out : out;
}

}  // namespace rowcast
