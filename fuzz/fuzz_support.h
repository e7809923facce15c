// What the fuzz targets share: the input as text, inputs of two parts and
// a property check that fails the run.
//
// Seed files are plain text (settings files, JSON documents, HTTP requests);
// a target that needs a second part reads it after the first NUL byte, so a
// seed without one is still a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace rowcast::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first NUL byte and the text after it (empty without one).
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, {}};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

// A property of the code under test: when it does not hold, the run ends as
// a crash, so that libFuzzer keeps the input.
inline void Check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: property does not hold: %s\n", property);
  std::abort();
}

}  // namespace rowcast::fuzz
