#pragma once
// The process heap.

namespace platform {

// Hands the heap's free pages back to the system. The allocator keeps what a burst of work freed
// (building and parsing a configuration of several hundred kilobytes leaves megabytes behind in
// the blocking pool's arenas) for reuse that may never come; calling this after such a burst keeps
// the resident size at what is really in use. It touches every arena, so it belongs on a thread
// that may block briefly.
void release_free_heap();

}  // namespace platform
