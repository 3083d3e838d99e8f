#include "engine/kernel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fakes/temp_dir.h"

namespace engine {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_log(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr std::uint64_t kCap = 1'048'576;

TEST(KernelLogFile, AChunkReachingTheCapExactlyIsAppended) {
  platform::TempDir dir;
  auto path = dir / "runtime.log";
  write_log(path, std::string(kCap - 1000, 'a'));
  auto log = LogFile::open(path, kCap);
  ASSERT_TRUE(log) << log.error().text;
  EXPECT_EQ(log->size(), kCap - 1000);
  ASSERT_TRUE(log->write(std::string(1000, 'b')));
  EXPECT_EQ(std::filesystem::file_size(path), kCap);
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime.1.log"));

  // One byte more rotates first; the chunk starts the new file.
  ASSERT_TRUE(log->write("c"));
  EXPECT_EQ(read(path), "c");
  EXPECT_EQ(std::filesystem::file_size(dir / "runtime.1.log"), kCap);
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime.2.log"));
  EXPECT_EQ(log->size(), 1u);
}

TEST(KernelLogFile, RotationShiftsTwoGenerationsAndDropsTheOldest) {
  platform::TempDir dir;
  auto path = dir / "runtime.log";
  write_log(path, std::string(kCap - 1000, 'n'));
  write_log(dir / "runtime.1.log", "one");
  write_log(dir / "runtime.2.log", "two");
  auto log = LogFile::open(path, kCap);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write(std::string(1001, 'x')));
  EXPECT_EQ(read(path), std::string(1001, 'x'));
  EXPECT_EQ(read(dir / "runtime.1.log"), std::string(kCap - 1000, 'n'));
  EXPECT_EQ(read(dir / "runtime.2.log"), "one");
}

TEST(KernelLogFile, AFileAlreadyPastTheCapRotatesOnTheFirstWriteAndNamesAreFixed) {
  platform::TempDir dir;
  auto path = dir / "other.txt";
  write_log(path, "0123456789");
  auto log = LogFile::open(path, 4);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->rotated_path(1), dir / "runtime.1.log");
  ASSERT_TRUE(log->write("ab"));
  EXPECT_EQ(read(path), "ab");
  EXPECT_EQ(read(dir / "runtime.1.log"), "0123456789");
}

TEST(KernelLogFile, AFailedRotationLosesTheChunkAndKeepsTheFile) {
  platform::TempDir dir;
  auto path = dir / "runtime.log";
  write_log(path, "abc");
  // runtime.2.log cannot be removed: it is a non-empty directory.
  std::filesystem::create_directories(dir / "runtime.2.log" / "held");
  write_log(dir / "runtime.1.log", "one");
  auto log = LogFile::open(path, 4);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->write("de"));
  EXPECT_EQ(read(path), "abc");
  EXPECT_EQ(read(dir / "runtime.1.log"), "one");
  std::filesystem::remove_all(dir / "runtime.2.log");
  // A later chunk tries again.
  EXPECT_TRUE(log->write("de"));
  EXPECT_EQ(read(path), "de");
  EXPECT_EQ(read(dir / "runtime.2.log"), "one");
}

TEST(KernelLogFile, ALinkIsNotFollowed) {
  platform::TempDir dir;
  write_log(dir / "target", "x");
  std::filesystem::create_symlink(dir / "target", dir / "runtime.log");
  EXPECT_FALSE(LogFile::open(dir / "runtime.log", kCap));
  EXPECT_FALSE(ensure_log_file(dir / "runtime.log"));
  ASSERT_TRUE(ensure_log_file(dir / "fresh.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "fresh.log"));
}

TEST(KernelLogPump, BothPipesLandInTheLogAsTheyCome) {
  platform::TempDir dir;
  auto path = dir / "runtime.log";
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<std::thread> threads;
  auto started = start_log_pump(base::UniqueFd(out[0]), base::UniqueFd(err[0]), path, threads);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_EQ(threads.size(), 2u);
  ASSERT_EQ(::write(out[1], "first\n", 6), 6);
  ASSERT_EQ(::write(err[1], "second\n", 7), 7);
  ::close(out[1]);
  ::close(err[1]);
  for (auto& t : threads) t.join();
  auto text = read(path);
  EXPECT_EQ(text.size(), 13u);
  EXPECT_NE(text.find("first\n"), std::string::npos);
  EXPECT_NE(text.find("second\n"), std::string::npos);
}

TEST(KernelLogOffsets, StartUpSizeHidesOldOutputUntilTheFileIsReplaced) {
  platform::TempDir dir;
  auto path = dir / "runtime.log";
  write_log(path, "earlier session\n");
  LogOffsets offsets;
  offsets.register_log(path);
  EXPECT_EQ(offsets.read_offset(path, 16), 16u);
  EXPECT_EQ(offsets.read_offset(path, 40), 16u);

  // Rotated: a new file at the same path.
  std::filesystem::rename(path, dir / "runtime.1.log");
  write_log(path, "new session output, longer than before\n");
  EXPECT_EQ(offsets.read_offset(path, 39), 0u);
  EXPECT_EQ(offsets.read_offset(path, 39), 0u);

  // A file shorter than its offset was truncated: shown from the start, and so it stays.
  offsets.register_log(path);
  EXPECT_EQ(offsets.read_offset(path, 39), 39u);
  EXPECT_EQ(offsets.read_offset(path, 5), 0u);
  EXPECT_EQ(offsets.read_offset(path, 39), 0u);

  // A path not registered is added at 0; one missing at start-up counts from 0.
  EXPECT_EQ(offsets.read_offset(dir / "unknown.log", 10), 0u);
  offsets.register_log(dir / "later.log");
  write_log(dir / "later.log", "abc");
  EXPECT_EQ(offsets.read_offset(dir / "later.log", 3), 0u);
}

}  // namespace
}  // namespace engine
