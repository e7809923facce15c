/*
 * Lends each ScratchBuffer one of a fixed set of strings kept per thread, so buffers nested on one
 * thread get different strings and the lease flags need no lock.
 */
#include "sdk/logger/scratch.h"

#include <array>

namespace rowcast::logger {
namespace {

constexpr std::size_t kSlots = 4;
constexpr std::size_t kKeepCapacity = 64 * 1024;

struct ThreadBuffers {
  std::array<std::string, kSlots> buffers;
  std::array<bool, kSlots> leased{};
};

ThreadBuffers& Buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

}  // namespace

ScratchBuffer::ScratchBuffer() : buf_(&own_) {
  ThreadBuffers& tb = Buffers();
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (!tb.leased[i]) {
      tb.leased[i] = true;
      slot_ = static_cast<int>(i);
      buf_ = &tb.buffers[i];
      buf_->clear();
      return;
    }
  }
}

ScratchBuffer::~ScratchBuffer() {
  if (slot_ < 0) return;
  ThreadBuffers& tb = Buffers();
  auto i = static_cast<std::size_t>(slot_);
  // Swapping with a temporary gives the storage back, which clear() would keep for the next lease.
  if (tb.buffers[i].capacity() > kKeepCapacity) std::string().swap(tb.buffers[i]);
  tb.leased[i] = false;
}

}  // namespace rowcast::logger
