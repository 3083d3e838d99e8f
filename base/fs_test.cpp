// The descriptor helpers against real files and pipes, in both variants.
#include "base/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace base {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
UniqueFd open_rw(const fs::path& path) {
  // Binary mode keeps the runtime from translating line ends, so byte counts and offsets match
  // what was written.
  return UniqueFd(::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE));
}
bool make_pipe(UniqueFd& reader, UniqueFd& writer) {
  int fds[2];
  if (::_pipe(fds, 4096, _O_BINARY) != 0) return false;
  reader.reset(fds[0]);
  writer.reset(fds[1]);
  return true;
}
#else
// Mode 0600 includes the owner's write bit, which the permissions check in the path_facts test
// relies on.
UniqueFd open_rw(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }
bool make_pipe(UniqueFd& reader, UniqueFd& writer) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  reader.reset(fds[0]);
  writer.reset(fds[1]);
  return true;
}
#endif

// Gives each test its own empty directory. Process id and test name together form the path, so
// test processes running side by side do not share files.
class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane-fs-" + std::to_string(current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so cleanup cannot fail a test
    // that passed.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Fs, ReadAtReadsWhereAskedAndLeavesThePositionAlone) {
  UniqueFd fd = open_rw(dir_ / "data");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd.get(), "0123456789"));
  EXPECT_TRUE(sync_fd(fd.get()));

  char out[4] = {};
  ASSERT_EQ(read_at(fd.get(), out, 4, 3).value(), 4u);
  EXPECT_EQ(std::string(out, 4), "3456");
  // Only bytes 8 and 9 remain of the ten, so a request for 4 yields a short count of 2, not an
  // error.
  ASSERT_EQ(read_at(fd.get(), out, 4, 8).value(), 2u);
  EXPECT_EQ(std::string(out, 2), "89");
  EXPECT_EQ(read_at(fd.get(), out, 4, 10).value(), 0u);
  // An offset far past the end behaves like one exactly at the end: 0 bytes and success.
  EXPECT_EQ(read_at(fd.get(), out, 4, 1u << 20).value(), 0u);

  // The writes left the position at the end; positioned reads must not have moved it.
  ASSERT_TRUE(write_all(fd.get(), "ab"));
  char all[12] = {};
  ASSERT_EQ(read_at(fd.get(), all, sizeof all, 0).value(), 12u);
  EXPECT_EQ(std::string(all, 12), "0123456789ab");
  EXPECT_FALSE(read_at(-1, out, 4, 0));
}

TEST_F(Fs, PendingEventOnAPipeIsDataOrAHangUp) {
  UniqueFd reader, writer;
  ASSERT_TRUE(make_pipe(reader, writer));
  EXPECT_FALSE(has_pending_event(reader.get()));
  ASSERT_TRUE(write_all(writer.get(), "x"));
  EXPECT_TRUE(has_pending_event(reader.get()));
  auto read = read_all(reader.get(), 0);  // one byte over a cap of none: refused, byte consumed
  EXPECT_FALSE(read);
  EXPECT_FALSE(has_pending_event(reader.get()));
  // The pipe is empty by now, so only the hang-up can make the next check true.
  writer.reset();
  EXPECT_TRUE(has_pending_event(reader.get()));
}

TEST_F(Fs, WritingToAPipeWithoutAReaderEndsTheWrite) {
  UniqueFd reader, writer;
  ASSERT_TRUE(make_pipe(reader, writer));
  // The reader must be closed first: with it open and nobody reading, a write of 1 MiB could fill
  // the pipe and block.
  reader.reset();
  write_pipe_while_read(writer.get(), std::string(1 << 20, 'z'));  // returns instead of blocking or dying
  // On POSIX this relies on the call above having left SIGPIPE blocked on this thread; write_all
  // does not block it itself, and the signal's default action would end the test process.
  EXPECT_FALSE(write_all(writer.get(), "more"));
}

TEST_F(Fs, PathFactsTellFilesFromFoldersAndMissingPaths) {
  {
    // The inner scope closes the descriptor before the path is examined.
    UniqueFd fd = open_rw(dir_ / "file");
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), "12345"));
  }
  auto file = path_facts(dir_ / "file", /*follow_links=*/true);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->regular);
  EXPECT_FALSE(file->directory || file->link);
  EXPECT_EQ(file->bytes, 5u);
  // 0200 is the owner's write bit; on Windows it is set unless the file is read-only.
  EXPECT_NE(file->permissions & 0200u, 0u);

  auto folder = path_facts(dir_, /*follow_links=*/false);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->regular || folder->link);

  EXPECT_FALSE(path_facts(dir_ / "missing", true));
  EXPECT_FALSE(path_facts(dir_ / "missing", false));
}

}  // namespace
}  // namespace base
