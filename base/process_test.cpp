#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ignore_sigpipe(); }
};

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.executable = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.time_limit = 10s;
  return o;
}

TEST_F(ProcessTest, KillsAtTheTimeLimitAndSaysSo) {
  ProcessOptions o;
  o.executable = "/bin/sleep";
  o.args = {"100"};
  o.time_limit = 1s;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 60s);  // far short of the program's 100 s
}

TEST_F(ProcessTest, TheKillReachesGrandchildrenHoldingThePipes) {
  // The shell's background child keeps stdout open; only a group kill ends the wait.
  auto o = sh("sleep 100 & echo started; wait");
  o.time_limit = 3s;  // time enough on a loaded machine for the echo
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(ProcessTest, RefusesRelativeAndBareNames) {
  for (const char* name : {"sh", "bin/sh", "./sh", ""}) {
    ProcessOptions o;
    o.executable = name;
    auto r = run_process(o);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().text, HasSubstr("absolute path")) << name;
  }
}

TEST_F(ProcessTest, MissingProgramIsAStartFailure) {
  ProcessOptions o;
  o.executable = "/nonexistent/program";
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("cannot start /nonexistent/program"));
}

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  ProcessOptions o;
  o.executable = "/bin/echo";
  o.args = {"a b", "$(touch /tmp/corvane-should-not-exist)", ";", "|", "*"};
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b $(touch /tmp/corvane-should-not-exist) ; | *\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/corvane-should-not-exist"));
}

TEST_F(ProcessTest, ExitCodeStdinEnvAndWorkingDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto o = sh("read line; echo \"in=$line\"; echo \"env=$CORVANE_X\"; pwd; echo oops >&2; exit 7");
  o.stdin_data = "hello\n";
  o.env_add = {{"CORVANE_X", "42"}};
  o.working_dir = dir.string();
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 7);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "in=hello\nenv=42\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(r->err, "oops\n");
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, EnvRemoveDropsAVariable) {
  ::setenv("CORVANE_DROP_ME", "x", 1);
  auto o = sh("echo \"[${CORVANE_DROP_ME-unset}]\"");
  o.env_remove = {"CORVANE_DROP_ME"};
  auto r = run_process(o);
  ::unsetenv("CORVANE_DROP_ME");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[unset]\n");
}

TEST_F(ProcessTest, OutputIsCappedButTheChildIsNotBlocked) {
  auto o = sh("head -c 1000000 /dev/zero; echo done >&2");
  o.output_cap_bytes = 1000;
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_FALSE(r->err_truncated);
  EXPECT_EQ(r->err, "done\n");
}

TEST_F(ProcessTest, ChildIgnoringItsInputDoesNotKillUs) {
  // Large input to a child that exits at once: our writes meet EPIPE, which must not be fatal.
  auto o = sh("exit 0");
  o.stdin_data = std::string(4 * 1024 * 1024, 'x');
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
}

TEST_F(ProcessTest, ChildGetsDefaultSigpipe) {
  // We ignore SIGPIPE; the child must not inherit that.
  auto r = run_process(sh("grep SigIgn /proc/self/status"));
  ASSERT_TRUE(r);
  ASSERT_THAT(r->out, ::testing::StartsWith("SigIgn:\t"));
  unsigned long long ignored = std::stoull(r->out.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST_F(ProcessTest, NullStreamsAndSignalExit) {
  auto o = sh("echo hidden; kill -TERM $$");
  o.stdout_mode = StreamMode::kNull;
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_FALSE(r->status.code);
}

TEST_F(ProcessTest, SpawnedChildTalksAndIsWaitedWithALimit) {
  ProcessOptions o;
  o.executable = "/bin/cat";
  o.stdin_mode = StreamMode::kPipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_GT(child->pid(), 0);
  ASSERT_TRUE(child->write_stdin("ping\n"));
  std::string got;
  while (got.size() < 5) {
    auto chunk = child->read(Child::Stream::kOut, 5s);
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(chunk->has_value()) << "no output in time";
    ASSERT_FALSE((*chunk)->empty()) << "unexpected end of stream";
    got += **chunk;
  }
  EXPECT_EQ(got, "ping\n");
  auto still = child->wait_for(50ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  child->close_stdin();
  auto eof = child->read(Child::Stream::kOut, 5s);
  ASSERT_TRUE(eof && eof->has_value());
  EXPECT_EQ(**eof, "");
  auto done = child->wait_for(5s);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_TRUE((*done)->success());
}

TEST_F(ProcessTest, WritingToAChildThatDoesNotReadGivesUpAtTheLimit) {
  ProcessOptions o;
  o.executable = "/bin/sleep";
  o.args = {"100"};
  o.stdin_mode = StreamMode::kPipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  auto s = child->write_stdin(std::string(1024 * 1024, 'x'), 200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "the child did not read its input in time");
}

TEST_F(ProcessTest, SpawnedChildKilledAndReadTimesOut) {
  ProcessOptions o;
  o.executable = "/bin/sleep";
  o.args = {"100"};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  auto nothing = child->read(Child::Stream::kOut, 100ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  ASSERT_TRUE(child->kill());
  auto done = child->wait_for(5s);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->signal, SIGKILL);
  EXPECT_FALSE(child->running());
}

TEST_F(ProcessTest, DroppingARunningChildKillsIt) {
  pid_t pid;
  {
    ProcessOptions o;
    o.executable = "/bin/sleep";
    o.args = {"100"};
    auto child = Child::spawn(o);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ProcessTest, RunsTheOpenedFileNotWhatThePathNamesLater) {
  // The caller checked the file it opened; a file put at the path afterwards must not run.
  auto dir = std::filesystem::temp_directory_path() / ("exec-fd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto prog = dir / "prog";
  std::filesystem::copy_file("/bin/true", prog, std::filesystem::copy_options::overwrite_existing);
  UniqueFd opened(::open(prog.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  std::filesystem::copy_file("/bin/false", dir / "swap", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(dir / "swap", prog);

  ProcessOptions o;
  o.executable = prog.string();
  o.executable_fd = opened.get();
  o.time_limit = 10s;
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status.code, 0);

  o.executable_fd.reset();
  r = run_process(o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status.code, 1);
  std::filesystem::remove_all(dir);
}


// A child tied to us starts without a copy of our address space: a fork would leave every page
// of ours write-protected, and touching them again after the start would fault once per page.
// It still starts with default signal handling and an empty signal mask, and our mask is ours.
TEST_F(ProcessTest, ATiedChildStartsCleanWithoutCopyingOurMemory) {
  constexpr std::size_t kPage = 4096, kPages = 16 * 1024;
  void* mapped = ::mmap(nullptr, kPage * kPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Whole huge pages would fault once per 2 MiB either way and hide the difference.
  ::madvise(mapped, kPage * kPages, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(mapped);
  for (std::size_t i = 0; i < kPages; ++i) bytes[i * kPage] = 1;

  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);

  auto o = sh("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  o.stdout_mode = StreamMode::kPipe;
  o.parent_death_signal = SIGKILL;
  auto child = Child::spawn(o);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  ASSERT_TRUE(child) << child.error().text;

  rusage used{};
  ::getrusage(RUSAGE_THREAD, &used);
  const long faults_before = used.ru_minflt;
  for (std::size_t i = 0; i < kPages; ++i) bytes[i * kPage] = 2;
  ::getrusage(RUSAGE_THREAD, &used);
  EXPECT_LT(used.ru_minflt - faults_before, static_cast<long>(kPages / 8))
      << "touching our own pages again after the start faulted on most of them";
  ::munmap(mapped, kPage * kPages);

  EXPECT_TRUE(sigismember(&after, SIGUSR1)) << "the start changed the caller's signal mask";
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::string out;
  char buffer[512];
  auto out_fd = child->take(Child::Stream::kOut);
  for (ssize_t n; (n = ::read(out_fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  auto ended = child->wait_for(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
  EXPECT_THAT(out, HasSubstr("SigBlk:\t0000000000000000\n"));
  EXPECT_THAT(out, HasSubstr("SigIgn:\t0000000000000000\n"));
}

}  // namespace
}  // namespace base
