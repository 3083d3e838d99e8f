#pragma once
// Resident memory read from /proc: the second field of `statm` times the page size.
#include <filesystem>

#include "settings/advanced_commands.h"

namespace settings {

class ProcMemoryProbe final : public MemoryProbe {
 public:
  explicit ProcMemoryProbe(std::filesystem::path proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  std::uint64_t own_resident_bytes() override;
  std::uint64_t resident_bytes(int pid) override;

 private:
  std::uint64_t read_statm(const std::filesystem::path& file) const;
  std::filesystem::path proc_root_;
};

}  // namespace settings
