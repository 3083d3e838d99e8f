#include "platform/resident_memory.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

TEST(ResidentMemory, ReadsResidentPagesAndAnswersZeroOnAnythingElse) {
  TempDir root;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* statm;
    std::uint64_t want_pages;
  };
  const Case cases[] = {
      {"1000 250 30 5 0 200 0\n", 250},
      {"1000 0 30 5 0 200 0\n", 0},
      {"1000\n", 0},
      {"1000 x 30\n", 0},
      {"1000 -5 30\n", 0},
      {"1000 12x 30\n", 0},
      {"", 0},
  };
  // Seven cases take the ids 100 to 106, so no case sees another's file and 99999 stays free for
  // the missing process.
  int pid = 100;
  auto probe = make_linux_resident_memory(root.path());
  for (const auto& c : cases) {
    auto dir = root.path() / std::to_string(pid);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(storage::write_file_atomic(dir / "statm", c.statm));
    EXPECT_EQ(probe->resident_bytes(pid), c.want_pages * page) << c.statm;
    ++pid;
  }
  EXPECT_EQ(probe->resident_bytes(99999), 0u);  // no such process
  EXPECT_EQ(probe->resident_bytes(0), 0u);
  EXPECT_EQ(probe->resident_bytes(-1), 0u);
  EXPECT_GT(make_linux_resident_memory()->own_resident_bytes(), 0u);
}

}  // namespace
}  // namespace platform
