#include "engine/kernel_logs.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/kernel_log.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

class CoreLogs : public ::testing::Test {
 protected:
  fs::path log_path() const { return dir_.path() / "data" / "cores" / "pelk.exe" / "runtime.log"; }
  void write_log(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    fs::create_directories(log_path().parent_path());
    std::ofstream(log_path(), std::ios::binary | std::ios::out | mode) << text;
  }
  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  ConnectionLog log_;
};

TEST_F(CoreLogs, NothingAnywhereIsTheEmptyText) {
  auto text = read_local_core_logs(paths_, log_);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "");
}

TEST_F(CoreLogs, ALongLogShowsItsLastBytesFromTheFirstWholeLine) {
  // 100000 bytes of numbered lines, so where the tail starts inside a line is known.
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + " of the kernel\n";
  text.resize(100000);
  write_log(text);
  auto read = read_local_kernel_log(log_path());
  ASSERT_TRUE(read) << read.error().text;
  const std::string tail = text.substr(text.size() - kCoreLogTailBytes);
  EXPECT_EQ(*read, tail.substr(tail.find('\n') + 1));
  EXPECT_LT(read->size(), kCoreLogTailBytes);
}

TEST_F(CoreLogs, ARegisteredLogShowsOnlyWhatCameAfterTheClientStarted) {
  write_log("an earlier session\nwrote this\n");
  register_kernel_log(log_path());
  write_log("started now\nsecond line", std::ios::app);
  auto read = read_local_kernel_log(log_path());
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, "started now\nsecond line");
}

TEST_F(CoreLogs, InvalidBytesAreReplacedNotRefused) {
  write_log("ok \xff\xfe end\n");
  auto read = read_local_kernel_log(log_path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "ok \xef\xbf\xbd\xef\xbf\xbd end\n");
}

TEST_F(CoreLogs, TheConnectionLogFollowsAfterExactlyOneLineFeed) {
  struct Case {
    const char* kernel;
    std::vector<std::string> lines;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"kernel without end", {"a", "b"}, "kernel without end\na\nb"},
      {"kernel with end\n", {"a"}, "kernel with end\na"},
      {"", {"a", "b"}, "a\nb"},
      {"only kernel", {}, "only kernel"},
  };
  for (const auto& c : cases) {
    ConnectionLog log;
    for (const auto& line : c.lines) log.push_line(line);
    write_log(c.kernel);
    auto text = read_local_core_logs(paths_, log);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, c.expected) << c.kernel;
  }
}

}  // namespace
}  // namespace engine
