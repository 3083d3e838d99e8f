#include "base/process_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits for `pid`, our child, to end without reaping it: it stays a zombie.
void await_zombie(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

void reap(pid_t pid) { ::waitpid(pid, nullptr, 0); }

bool within_5s(auto condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(ProcessTable, AZombieHasEndedThoughItStillAnswersSignals) {
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  ::setpgid(running, running);
  EXPECT_FALSE(process_ended(running));
  auto stat = read_process_stat(running);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->state, 'Z');
  EXPECT_FALSE(stat->start_ticks.empty());

  ::kill(running, SIGKILL);
  await_zombie(running);
  EXPECT_EQ(::kill(running, 0), 0) << "a zombie still answers";
  EXPECT_EQ(read_process_stat(running)->state, 'Z');
  EXPECT_TRUE(process_ended(running));
  reap(running);
  EXPECT_TRUE(process_ended(running));
  EXPECT_FALSE(read_process_stat(running));
  EXPECT_TRUE(process_ended(0));
}

// The case of a daemon's group: its leader ended (a zombie nobody reaps yet) while a member runs
// on; once the member is killed, the group has ended whether or not anyone reaped the member.
TEST(ProcessTable, AGroupRunsWhileAnyMemberRunsZombiesAside) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::close(ready[0]);
      ::close(ready[1]);  // the member is there
      ::pause();
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 0);
  ::close(ready[0]);
  await_zombie(leader);
  EXPECT_EQ(read_process_stat(leader)->group, leader);
  EXPECT_FALSE(process_group_ended(leader)) << "the member still runs";

  ASSERT_EQ(::kill(-leader, SIGKILL), 0);
  EXPECT_TRUE(within_5s([&] { return process_group_ended(leader); }));
  reap(leader);
  EXPECT_TRUE(process_group_ended(leader));
}

}  // namespace
}  // namespace base
