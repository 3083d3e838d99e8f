#pragma once
// Resident memory as a test sets it: this process's, and other processes' by id (0 for others).
#include <map>

#include "platform/resident_memory.h"

namespace platform {

class FakeResidentMemory final : public ResidentMemory {
 public:
  std::uint64_t own_resident_bytes() override { return own; }
  std::uint64_t resident_bytes(int pid) override {
    auto it = by_pid.find(pid);
    return it == by_pid.end() ? 0 : it->second;
  }

  std::uint64_t own = 0;
  std::map<int, std::uint64_t> by_pid;
};

}  // namespace platform
