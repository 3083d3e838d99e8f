#include "platform/child_processes.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

base::ProcessOptions sleeper() {
  base::ProcessOptions o;
  o.executable = "/bin/sleep";
  o.args = {"30"};
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  return o;
}

TEST(ChildProcesses, ATiedChildEndsWithTheObjectThatStartedIt) {
  base::ignore_sigpipe();
  auto processes = make_linux_child_processes();
  auto child = processes->spawn_tied(sleeper());
  ASSERT_TRUE(child) << child.error().text;
  auto running = child->wait_for(0ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  processes.reset();
  auto ended = child->wait_for(5s);
  ASSERT_TRUE(ended && *ended) << "the tied child outlived the client's side";
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

TEST(ChildProcesses, AStartFailureIsReported) {
  auto processes = make_linux_child_processes();
  base::ProcessOptions o = sleeper();
  o.executable = "/nonexistent/program";
  auto child = processes->spawn_tied(o);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().text.find("No such file"), std::string::npos) << child.error().text;
  o = sleeper();
  o.working_dir = "/nonexistent/dir";
  EXPECT_FALSE(processes->spawn_tied(o));
}

TEST(ChildProcesses, IdentityTellsAProcessFromALaterOneWithTheSameId) {
  auto processes = make_linux_child_processes();
  auto child = base::Child::spawn(sleeper());
  ASSERT_TRUE(child) << child.error().text;
  auto identity = processes->identify(child->pid());
  ASSERT_TRUE(identity && *identity) << (identity ? "no process" : identity.error().text);
  EXPECT_EQ((*identity)->pid, child->pid());
  EXPECT_EQ((*identity)->executable, std::filesystem::canonical("/bin/sleep").string());
  EXPECT_FALSE((*identity)->start_time.empty());
  auto again = processes->identify(child->pid());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **identity);

  // Another start time or another program file is another process: it is left alone.
  for (auto other : {ProcessIdentity{child->pid(), (*identity)->start_time + "0", (*identity)->executable},
                     ProcessIdentity{child->pid(), (*identity)->start_time, "/bin/true"}}) {
    auto ended = processes->end_process(other, 1s);
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_FALSE(*ended);
    auto still = child->wait_for(0ms);
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
  }

  auto ended = processes->end_process(**identity, 5s);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_TRUE(*ended);
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  auto gone = processes->identify((*identity)->pid);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace platform
