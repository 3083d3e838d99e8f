#pragma once
// The resident memory of processes: this one, or another by id.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

// Resident memory of a process in bytes; 0 when it cannot be measured.
class ResidentMemory {
 public:
  virtual ~ResidentMemory() = default;
  virtual std::uint64_t own_resident_bytes() = 0;
  virtual std::uint64_t resident_bytes(int pid) = 0;
};

// Read from the process file system under `proc_root`: the second field of `statm` times the
// page size.
std::unique_ptr<ResidentMemory> make_linux_resident_memory(std::filesystem::path proc_root = "/proc");

#ifdef _WIN32
// The working set (GetProcessMemoryInfo); a process that cannot be opened or has ended reads 0.
std::unique_ptr<ResidentMemory> make_windows_resident_memory();
#endif

}  // namespace platform
