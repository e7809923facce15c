// Benchmarks stop at the first failure of their set-up: there is nothing to
// measure without it. OrExit prints what failed and ends the process with
// status 1, or hands back the value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sdk/base/error.h"

namespace rowcast::bench {

template <class T>
T OrExit(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

inline void OrExit(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().text().c_str());
    std::exit(1);
  }
}

}  // namespace rowcast::bench
