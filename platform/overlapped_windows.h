#pragma once
// Overlapped I/O on pipe handles for the platform's Windows sources: one operation waited for until
// a deadline or a stop event, and cancelled at either, so no wait outlasts what its caller allows.
#ifndef _WIN32
#error "platform/overlapped_windows.h is for the Windows variant only"
#endif

#include <windows.h>

#include <chrono>
#include <optional>

namespace platform::win {

using Clock = std::chrono::steady_clock;

// What an overlapped operation came to: the bytes it moved and ERROR_SUCCESS, or the failure.
// One ended at its deadline fails with ERROR_TIMEOUT, one ended by the stop event with
// ERROR_OPERATION_ABORTED; what it moved before it was cancelled still counts.
struct Outcome {
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;
};

// Waits for `event` until `deadline` (for ever without one) or until `stop` (when given) is set;
// true when `event` came first.
bool wait_event(HANDLE event, HANDLE stop, std::optional<Clock::time_point> deadline);

// Sees through the operation `ov` on `h` that the call which began it answered with `begun`:
// a failure other than ERROR_IO_PENDING is its outcome at once; otherwise it is waited for and,
// at the deadline or the stop, cancelled.
Outcome finish(HANDLE h, OVERLAPPED& ov, BOOL begun, HANDLE stop, std::optional<Clock::time_point> deadline);

// One overlapped read or write of `size` bytes at `data`, with an event of its own.
Outcome transfer(HANDLE h, bool write, void* data, DWORD size, HANDLE stop, std::optional<Clock::time_point> deadline);

}  // namespace platform::win
