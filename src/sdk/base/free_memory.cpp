#include "sdk/base/free_memory.h"

#include <malloc.h>

namespace rowcast {

void ReleaseFreedMemory() {
  // 0: keep no free pad at the top of the heap either.
  (void)::malloc_trim(0);
}

}  // namespace rowcast
