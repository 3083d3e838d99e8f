/*
 * Measures resident memory by reading the statm file of a process and turning its page count into
 * bytes. The two queries only choose the path, through "self" or through the process id, and share
 * one parser. Each failure, from an unreadable file to a malformed number, comes out as 0.
 */
#include "platform/resident_memory.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include "storage/atomic_file.h"

namespace platform {

namespace {

constexpr std::size_t kMaxStatmBytes = 4096;

class ProcResidentMemory final : public ResidentMemory {
 public:
  explicit ProcResidentMemory(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

  std::uint64_t own_resident_bytes() override { return read_statm(proc_root_ / "self" / "statm"); }

  std::uint64_t resident_bytes(int pid) override {
    if (pid <= 0) return 0;
    return read_statm(proc_root_ / std::to_string(pid) / "statm");
  }

 private:
  std::uint64_t read_statm(const std::filesystem::path& file) const {
    auto text = storage::read_file_nofollow(file, kMaxStatmBytes);
    if (!text) return 0;
    // "size resident shared text lib data dt", counted in pages.
    auto space = text->find(' ');
    if (space == std::string::npos) return 0;
    const char* begin = text->data() + space + 1;
    const char* end = text->data() + text->size();
    std::uint64_t pages = 0;
    auto [ptr, ec] = std::from_chars(begin, end, pages);
    // The number must end at a space, a newline or the end of the text, so "12x" is refused rather
    // than read as 12. A minus sign fails too, as the target is unsigned.
    if (ec != std::errc() || ptr == begin || (ptr != end && *ptr != ' ' && *ptr != '\n')) return 0;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    return pages * static_cast<std::uint64_t>(page);
  }

  std::filesystem::path proc_root_;
};

}  // namespace

std::unique_ptr<ResidentMemory> make_linux_resident_memory(std::filesystem::path proc_root) {
  return std::make_unique<ProcResidentMemory>(std::move(proc_root));
}

}  // namespace platform
