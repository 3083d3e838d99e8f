#pragma once
// The process heap.

namespace platform {

// Hands the heap's free pages back to the system. The allocator keeps what a burst of work freed
// (building and parsing a configuration of several hundred kilobytes leaves megabytes behind in
// the blocking pool's arenas) for reuse that may never come; calling this after such a burst keeps
// the resident size at what is really in use. It touches every arena, so it belongs on a thread
// that may block briefly. On Windows: the C runtime's heap and every heap of the process are
// compacted, which decommits their free pages.
void release_free_heap();

// Keeps the heap to a couple of arenas. By default every thread that allocates may get an arena of
// its own, and each keeps its share of fragmented, partly used pages: with the runtime's workers
// and the blocking pool that came to about 5 MiB more than two arenas hold while connected. The
// threads mostly wait on files, processes and sockets, so they hardly contend for an arena.
// Called first thing in a program's main thread, before other threads exist. Nothing to do on
// Windows, whose process heap serves every thread without per-thread arenas.
void limit_heap_arenas();

}  // namespace platform
