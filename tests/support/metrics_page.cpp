/*
 * Finds the line of one series in a page of text and parses the number that follows it.
 */
#include "metrics_page.h"

namespace rowcast::testing {

double SampleValue(const std::string& page, const std::string& series) {
  // The space demands the full name: "up" does not match the line "up_total 3".
  const std::string line = series + " ";
  std::size_t at = page.starts_with(line) ? 0 : page.find("\n" + line);
  if (at == std::string::npos) return -1;
  // A match past the start begins at the newline, which is skipped here.
  if (at != 0) ++at;
  return std::stod(page.substr(at + line.size()));
}

}  // namespace rowcast::testing
