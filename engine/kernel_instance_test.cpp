#include "engine/kernel_instance.h"

#include <signal.h>

#include <sstream>

#include <gtest/gtest.h>

#include "engine/kernel_files.h"
#include "storage/atomic_file.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

class StaleKernel : public ::testing::Test {
 protected:
  // A process that runs the client's own kernel file (here a copy of sleep put where the client
  // ships its kernel), or another program.
  base::Child sleeper(bool client_kernel = true) {
    std::filesystem::path program = "/bin/sleep";
    if (client_kernel) {
      program = *kernel_executable_path(paths_);
      std::filesystem::create_directories(program.parent_path());
      std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::skip_existing);
    }
    base::ProcessOptions o;
    o.executable = program.string();
    o.args = {"30"};
    o.stdout_mode = base::StreamMode::kNull;
    o.stderr_mode = base::StreamMode::kNull;
    auto child = base::Child::spawn(o);
    EXPECT_TRUE(child) << child.error().text;
    return std::move(*child);
  }
  platform::ProcessIdentity identity_of(const base::Child& child) {
    auto identity = processes_->identify(child.pid());
    EXPECT_TRUE(identity && *identity);
    return identity && *identity ? **identity : platform::ProcessIdentity{};
  }
  bool runs(base::Child& child) {
    auto status = child.wait_for(0ms);
    return status && !*status;
  }
  std::filesystem::path record() { return *kernel_instance_path(paths_); }

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  std::unique_ptr<platform::ChildProcesses> processes_ = platform::make_linux_child_processes();
  std::ostringstream err_;
};

TEST_F(StaleKernel, NothingRecordedIsNothingToDo) {
  EXPECT_TRUE(end_stale_kernel(paths_, *processes_, err_));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(StaleKernel, TheRecordedProcessIsEndedOnlyWhenAllThreeFactsMatch) {
  auto child = sleeper();
  const auto identity = identity_of(child);
  // The same id with another start time, or another program file: a later process that reuses
  // the id, never to be touched.
  for (auto other : {platform::ProcessIdentity{identity.pid, identity.start_time + "1", identity.executable},
                     platform::ProcessIdentity{identity.pid, identity.start_time, "/opt/other/pelk.exe"}}) {
    ASSERT_TRUE(record_kernel_instance(paths_, other));
    ASSERT_TRUE(end_stale_kernel(paths_, *processes_, err_));
    EXPECT_TRUE(runs(child));
    EXPECT_FALSE(std::filesystem::exists(record()));
  }
  ASSERT_TRUE(record_kernel_instance(paths_, identity));
  ASSERT_TRUE(end_stale_kernel(paths_, *processes_, err_));
  auto status = child.wait_for(60s);  // killed: it ends, however late a loaded machine reaps it
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_NE(err_.str().find(std::to_string(identity.pid)), std::string::npos) << err_.str();
}

// The record lies in the user's data folder, so it may name any of the user's processes, with all
// three facts right: only the kernel the client ships is ended.
TEST_F(StaleKernel, AProcessThatDoesNotRunTheClientsKernelIsNeverEnded) {
  auto other = sleeper(false);
  ASSERT_TRUE(record_kernel_instance(paths_, identity_of(other)));
  ASSERT_TRUE(end_stale_kernel(paths_, *processes_, err_));
  EXPECT_TRUE(runs(other));
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_NE(err_.str().find("/bin/sleep"), std::string::npos) << err_.str();
}

TEST_F(StaleKernel, AnUnreadableRecordIsDroppedAndNothingEnded) {
  auto child = sleeper();
  for (std::string text : {std::string("not json"), std::string(R"({"pid":0,"startTime":"x","executable":"y"})"),
                           std::string(R"({"pid":)") + std::to_string(child.pid()) + "}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(storage::create_private_dirs(record().parent_path()));
    ASSERT_TRUE(storage::write_file_atomic(record(), text));
    ASSERT_TRUE(end_stale_kernel(paths_, *processes_, err_));
    EXPECT_TRUE(runs(child));
    EXPECT_FALSE(std::filesystem::exists(record()));
  }
}

TEST(KernelInstanceRecord, RoundTrip) {
  platform::ProcessIdentity identity{4242, "boot:123", "/opt/corvane/resources/cores/pelk.exe"};
  EXPECT_EQ(write_kernel_instance(identity),
            R"({"pid":4242,"startTime":"boot:123","executable":"/opt/corvane/resources/cores/pelk.exe"})");
  auto read = read_kernel_instance(write_kernel_instance(identity));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, identity);
}

}  // namespace
}  // namespace engine
