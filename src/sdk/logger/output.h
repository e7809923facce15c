// Output: where formatted records go. Each Write receives one whole record
// (or line), each WriteRecords a run of whole records, and hands them to the
// operating system whole, so that records of concurrent writers never
// interleave.
//
// Implementations: the standard streams (here), the size-rotated file
// (rotating_file.h) and the writer thread in front of either
// (background_output.h). An Output is owned by the handlers that write to it,
// through shared_ptr. Write may be called from any thread; callers serialise
// writes to one Output (the handler lets one thread at a time write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
  // Writes the records that `records` holds back to back, `ends` holding
  // where each ends (ascending, the last at records.size()), in as few
  // writes as the output allows; each record is treated as Write treats it.
  // This default writes the run as one record: right for a stream, which
  // has no limit that a record boundary matters to.
  virtual Status WriteRecords(std::string_view records, std::span<const std::size_t> ends);
  // As WriteRecords; returns how many of the records were not written. This
  // default counts them all when WriteRecords fails.
  virtual std::size_t WriteRecordsCountingDrops(std::string_view records, std::span<const std::size_t> ends);

  // Whether Write may be called from several threads at once; otherwise
  // the handler lets one thread at a time write.
  virtual bool AcceptsConcurrentWrites() const { return false; }
  // Returns once every record taken before the call is in the output or
  // dropped. Outputs that write before Write returns have nothing to do.
  virtual void Flush() {}
  // Records taken and then dropped (the output could not keep up or refused
  // them), counted since the output was made; 0 for outputs that report
  // every failure to the caller instead.
  virtual std::uint64_t DroppedRecords() const { return 0; }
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
// "stderr" → standard error, anything else → standard output. Compared
// exactly. Each is written through a BackgroundOutput.
std::shared_ptr<Output> NewOutput(const Config& config);

}  // namespace rowcast::logger
