#include <psapi.h>

#include "base/win32.h"
#include "platform/resident_memory.h"

namespace platform {

namespace {

// The working set: the pages of the process resident in memory, shared ones included, as the
// resident figure of other systems counts them.
std::uint64_t working_set(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(process, &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

class WindowsResidentMemory final : public ResidentMemory {
 public:
  std::uint64_t own_resident_bytes() override { return working_set(::GetCurrentProcess()); }

  std::uint64_t resident_bytes(int pid) override {
    if (pid <= 0) return 0;
    base::win::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process) return 0;
    // A process that has ended keeps its object while handles to it remain; it has no memory.
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return 0;
    return working_set(process.get());
  }
};

}  // namespace

std::unique_ptr<ResidentMemory> make_windows_resident_memory() { return std::make_unique<WindowsResidentMemory>(); }

}  // namespace platform
