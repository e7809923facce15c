#include "sdk/base/nearest_name.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "sdk/base/ascii.h"

namespace rowcast {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the classic table at a time: previous[j] is the distance
  // between the first i-1 bytes of a and the first j bytes of b.
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = ascii::ToLower(a[i - 1]) == ascii::ToLower(b[j - 1]);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> NearestName(std::string_view name, std::span<const std::string> known) {
  const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
  std::optional<std::string> nearest;
  std::size_t best = limit + 1;
  for (const std::string& candidate : known) {
    const std::size_t d = EditDistance(name, candidate);
    if (d == 0) return std::nullopt;
    if (d < best) {
      best = d;
      nearest = candidate;
    }
  }
  return nearest;
}

}  // namespace rowcast
