#include <malloc.h>

#include <algorithm>
#include <vector>

#include "base/win32.h"
#include "platform/heap.h"

namespace platform {

void release_free_heap() {
  // The C runtime's heap first (it may keep blocks of its own), then every heap of the process,
  // which decommits the free pages each holds.
  ::_heapmin();
  std::vector<HANDLE> heaps(16);
  DWORD count = 0;
  // The number of heaps can grow between two calls; the list is taken again until it fits.
  while ((count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data())) > heaps.size()) {
    heaps.resize(count + 8);
  }
  for (DWORD i = 0; i < count; ++i) ::HeapCompact(heaps[i], 0);
}

// The Windows heap is one per process for every thread (with its low-fragmentation front end),
// so there are no per-thread arenas to limit.
void limit_heap_arenas() {}

}  // namespace platform
