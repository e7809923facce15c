// Reading a Prometheus text page in tests.
#pragma once

#include <string>

namespace rowcast::testing {

// The value of the sample line of `series` ("name" or "name{labels}" exactly
// as the page writes it) on `page`; -1 when the page has no such line.
double SampleValue(const std::string& page, const std::string& series);

}  // namespace rowcast::testing
