// ScratchBuffer: a cleared, reusable per-thread string for formatting one
// record, so that logging allocates nothing once a thread has warmed up.
//
// Each thread has a few buffers; a ScratchBuffer leases a free one for its
// lifetime and falls back to a string of its own when all are leased (a value
// whose formatting logs, for instance). Buffers that grew past 64 KiB are
// released when returned, so one huge record does not pin memory.
// A ScratchBuffer belongs to the thread that made it.
#pragma once

#include <string>

namespace rowcast::logger {

class ScratchBuffer {
 public:
  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  std::string& str() { return *buf_; }

 private:
  int slot_ = -1;  // leased per-thread slot, or -1 when own_ is used
  std::string own_;
  std::string* buf_;
};

}  // namespace rowcast::logger
