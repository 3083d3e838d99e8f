#include "platform/heap.h"

#include <malloc.h>

namespace platform {

namespace {
constexpr int kHeapArenas = 2;
}  // namespace

void release_free_heap() { malloc_trim(0); }

void limit_heap_arenas() { mallopt(M_ARENA_MAX, kHeapArenas); }

}  // namespace platform
