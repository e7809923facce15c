// NearestName: the known name closest to a misspelt one, for the "did you
// mean ...?" of a warning about an unknown key.
//
// Closeness is the edit distance (insertions, deletions, substitutions of one
// byte each), with the letters A-Z compared without regard to case. A name
// counts as close only within max(2, a third of its length) edits, so that a
// key that resembles nothing gets no suggestion.
//
// Pure function; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rowcast {

// The number of single-byte edits that turn `a` into `b`, case folded.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The name of `known` nearest to `name`, the first of equally near ones;
// nullopt when none is close enough (see above) or `name` is one of them.
std::optional<std::string> NearestName(std::string_view name, std::span<const std::string> known);

}  // namespace rowcast
