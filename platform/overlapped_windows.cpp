#include "platform/overlapped_windows.h"

#include <algorithm>

#include "base/win32.h"

namespace platform::win {

bool wait_event(HANDLE event, HANDLE stop, std::optional<Clock::time_point> deadline) {
  HANDLE handles[2] = {event, stop};
  for (;;) {
    DWORD ms = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    }
    const DWORD woken = ::WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, ms);
    // The system's timer may end a wait a little early: it never ends before its deadline.
    if (woken != WAIT_TIMEOUT || !deadline || Clock::now() >= *deadline) return woken == WAIT_OBJECT_0;
  }
}

Outcome finish(HANDLE h, OVERLAPPED& ov, BOOL begun, HANDLE stop, std::optional<Clock::time_point> deadline) {
  if (!begun) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return Outcome{0, err};
  }
  // An operation that completed at once reports through its event and its result as well.
  const bool in_time = wait_event(ov.hEvent, stop, deadline);
  if (!in_time) ::CancelIoEx(h, &ov);
  // The system writes to `ov` and the buffer until the operation is over, so it is waited for.
  DWORD moved = 0;
  if (::GetOverlappedResult(h, &ov, &moved, TRUE)) return Outcome{moved, ERROR_SUCCESS};
  DWORD err = ::GetLastError();
  if (!in_time && err == ERROR_OPERATION_ABORTED) {
    const bool stopped = stop != nullptr && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
    if (!stopped) err = ERROR_TIMEOUT;
  }
  return Outcome{moved, err};
}

Outcome transfer(HANDLE h, bool write, void* data, DWORD size, HANDLE stop, std::optional<Clock::time_point> deadline) {
  base::win::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return Outcome{0, ::GetLastError()};
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  const BOOL begun = write ? ::WriteFile(h, data, size, nullptr, &ov) : ::ReadFile(h, data, size, nullptr, &ov);
  return finish(h, ov, begun, stop, deadline);
}

}  // namespace platform::win
