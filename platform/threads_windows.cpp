#include <process.h>

#include <climits>

#include "base/win32.h"
#include "platform/threads.h"

namespace platform {

namespace {

unsigned __stdcall run_job(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

bool run_on_large_stack(std::size_t stack_bytes, const std::function<void()>& job) {
  if (stack_bytes > UINT_MAX) return false;
  // _beginthreadex sets up the C runtime for the thread; the size is the stack's reservation,
  // which is what bounds its depth (the committed part grows on demand).
  auto started = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_job,
                                  const_cast<std::function<void()>*>(&job), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                  nullptr);
  if (started == 0) return false;
  base::win::UniqueHandle thread(reinterpret_cast<HANDLE>(started));
  ::WaitForSingleObject(thread.get(), INFINITE);
  return true;
}

}  // namespace platform
