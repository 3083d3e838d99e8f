/*
 * Runs the ChildProcesses of the system it is built for against real processes. The platform block
 * at the top supplies the factory, a long-running program, paths that do not exist and the check
 * for a killed process, so the shared tests read the same on both systems. Those tests start a
 * sleeper, tied or plain, and then watch it through its Child, where wait_for with no time is the
 * "still running" probe and a longer wait collects the end. The Windows-only test adds a process
 * in between, which holds a tied child and is ended in two ways.
 */
#include "platform/child_processes.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "base/process_table.h"
#include "base/win32.h"
#include "platform/fakes/test_helper_windows.h"
#endif

namespace platform {
namespace {

using namespace std::chrono_literals;

// The implementation on this system, and a long-running program for it to start.
#ifdef _WIN32
std::unique_ptr<ChildProcesses> make_child_processes() { return make_windows_child_processes(); }

std::filesystem::path helper_path() { return test_helper_path(); }

base::ProcessOptions sleeper() {
  base::ProcessOptions o;
  o.executable = helper_path().string();
  o.args = {"sleep", "30000"};
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  return o;
}

// Compares the files, not the spelling of their paths, so two ways to write the helper's path
// still match. If either file cannot be looked up the answer is false.
bool is_sleeper_program(const std::string& executable) {
  std::error_code ec;
  return std::filesystem::equivalent(executable, helper_path(), ec);
}
constexpr const char* kAbsentProgram = "C:\\Windows\\corvane-absent-program.exe";
constexpr const char* kAbsentDir = "C:\\nonexistent\\dir";
// Wine words the message its own way; the code is the same.
constexpr const char* kNotFoundText = "(os error 2)";

// Ended from outside its Child: by its job's end or TerminateProcess, with the kill's code.
void expect_ended_from_outside(const base::ExitStatus& status) {
  EXPECT_EQ(status.code, 128 + base::kKillSignal);
}
#else
std::unique_ptr<ChildProcesses> make_child_processes() { return make_linux_child_processes(); }

base::ProcessOptions sleeper() {
  base::ProcessOptions o;
  o.executable = "/bin/sleep";
  o.args = {"30"};
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  return o;
}

// identify reads the link /proc/<pid>/exe, which names the resolved file. Where /bin is itself a
// link to /usr/bin the answer is /usr/bin/sleep, so the expected path has to be resolved in the
// same way.
bool is_sleeper_program(const std::string& executable) {
  return executable == std::filesystem::canonical("/bin/sleep").string();
}
constexpr const char* kAbsentProgram = "/nonexistent/program";
constexpr const char* kAbsentDir = "/nonexistent/dir";
constexpr const char* kNotFoundText = "No such file";

void expect_ended_from_outside(const base::ExitStatus& status) { EXPECT_EQ(status.signal, SIGKILL); }
#endif

TEST(ChildProcesses, ATiedChildEndsWithTheObjectThatStartedIt) {
  base::ignore_sigpipe();
  auto processes = make_child_processes();
  auto child = processes->spawn_tied(sleeper());
  ASSERT_TRUE(child) << child.error().text;
  // A wait of 0 ms only asks: an empty answer means the child still runs. Without this a sleeper
  // that ended by itself at once could pass for one ended by the reset below.
  auto running = child->wait_for(0ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  // The Child is kept on purpose. On Windows it holds its own handle to the job, so the destructor
  // has to end the job outright; on Linux the destructor joins the thread that forked the child
  // and then kills the child's group.
  processes.reset();
  auto ended = child->wait_for(5s);
  ASSERT_TRUE(ended && *ended) << "the tied child outlived the client's side";
  expect_ended_from_outside(**ended);
}

TEST(ChildProcesses, AStartFailureIsReported) {
  auto processes = make_child_processes();
  base::ProcessOptions o = sleeper();
  o.executable = kAbsentProgram;
  auto child = processes->spawn_tied(o);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().text.find(kNotFoundText), std::string::npos) << child.error().text;
  // Here the program exists and only the working directory is wrong, so the failure can come from
  // nothing else.
  o = sleeper();
  o.working_dir = kAbsentDir;
  EXPECT_FALSE(processes->spawn_tied(o));
}

TEST(ChildProcesses, IdentityTellsAProcessFromALaterOneWithTheSameId) {
  auto processes = make_child_processes();
  // Started without a tie, so identify and end_process are shown to work on a process this object
  // did not start.
  auto child = base::Child::spawn(sleeper());
  ASSERT_TRUE(child) << child.error().text;
  auto identity = processes->identify(child->pid());
  ASSERT_TRUE(identity && *identity) << (identity ? "no process" : identity.error().text);
  EXPECT_EQ((*identity)->pid, child->pid());
  EXPECT_TRUE(is_sleeper_program((*identity)->executable)) << (*identity)->executable;
  EXPECT_FALSE((*identity)->start_time.empty());
  // end_process compares whole identities, so two readings of one live process must be equal in
  // every field.
  auto again = processes->identify(child->pid());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **identity);

  // Another start time or another program file is another process: it is left alone.
  for (auto other : {ProcessIdentity{child->pid(), (*identity)->start_time + "0", (*identity)->executable},
                     ProcessIdentity{child->pid(), (*identity)->start_time, (*identity)->executable + ".other"}}) {
    // Each identity has the live pid but one wrong field; a start time ending in 123, for example,
    // becomes 1230. The comparison fails before any kill, which is answered with false and not
    // with an error.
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
  // On Linux end_process already answers true when the child is a zombie, since identify counts
  // that as gone. The exit status is still there to be collected here.
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status && *status);
  expect_ended_from_outside(**status);
  auto gone = processes->identify((*identity)->pid);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

#ifdef _WIN32
// The job's kill on close is what ties the child: the holder's handle goes when the holder goes,
// however it goes, and nothing it started may stay.
TEST(ChildProcesses, ATiedChildDiesWhenItsHolderEndsHoweverItEnds) {
  auto processes = make_child_processes();
  for (bool terminated : {false, true}) {
    SCOPED_TRACE(terminated ? "holder terminated" : "holder exited");
    base::ProcessOptions o;
    o.executable = helper_path().string();
    o.args = {"hold"};
    // The pipe is what the test closes later to let the holder exit by itself.
    o.stdin_mode = base::StreamMode::kPipe;
    o.time_limit = 60s;
    auto holder = base::Child::spawn(o);
    ASSERT_TRUE(holder) << holder.error().text;
    std::string line;
    // The pid may arrive in pieces, so chunks are joined until the line is complete. A failed,
    // missing or empty read stops the test instead of looping on.
    while (line.find('\n') == std::string::npos) {
      auto chunk = holder->read(base::Child::Stream::kOut, 30s);
      ASSERT_TRUE(chunk && *chunk && !(*chunk)->empty()) << "the holder did not report its child";
      line += **chunk;
    }
    // stoll stops at the first character that is not a digit, so "4312\r\n" gives 4312.
    const auto tied_pid = std::stoll(line);
    auto tied = processes->identify(tied_pid);
    ASSERT_TRUE(tied && *tied) << "the tied child is not running";

    if (terminated) {
      auto holder_identity = processes->identify(holder->pid());
      ASSERT_TRUE(holder_identity && *holder_identity);
      // The holder alone (not its job, which holds the tied child too).
      auto ended = processes->end_process(**holder_identity, 30s);
      ASSERT_TRUE(ended && *ended);
    } else {
      holder->close_stdin();
      auto exited = holder->wait_for(30s);
      ASSERT_TRUE(exited && *exited);
      EXPECT_EQ((*exited)->code, 0);
    }
    // The tied child's end follows the holder's and is not waited for by anything above, so it is
    // polled for up to 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!base::process_ended(static_cast<pid_t>(tied_pid)) && std::chrono::steady_clock::now() < deadline)
      ::Sleep(10);
    EXPECT_TRUE(base::process_ended(static_cast<pid_t>(tied_pid))) << "the tied child outlived its holder";
  }
}
#endif

}  // namespace
}  // namespace platform
