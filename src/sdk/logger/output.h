// Output: where formatted records go. Each Write receives one whole record
// (or line) and must hand it to the operating system in one piece, so that
// records of concurrent writers never interleave.
//
// Implementations: the standard streams (here) and the size-rotated file
// (rotating_file.h). An Output is owned by the handlers that write to it,
// through shared_ptr. Write may be called from any thread; callers serialise
// writes to one Output (the handler holds its lock around Write).
#pragma once

#include <memory>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/logger/config.h"

namespace rowcast::logger {

class Output {
 public:
  virtual ~Output() = default;
  // Writes `record` entirely or reports why not. Failures are the caller's to
  // drop: logging never fails the code that logs.
  virtual Status Write(std::string_view record) = 0;
};

// An already open descriptor that the process owns elsewhere (1 or 2); never closed.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status Write(std::string_view record) override;

 private:
  const int fd_;
};

// The output the settings choose: "file" with an OutputFile → rotated file,
// "stderr" → standard error, anything else → standard output. Compared exactly.
std::shared_ptr<Output> NewOutput(const Config& config);

}  // namespace rowcast::logger
