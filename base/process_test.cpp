#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>

#include "base/process_table.h"
#include "base/win32.h"
// After windows.h (through base/win32.h), which it needs.
#include <shellapi.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ignore_sigpipe(); }
};

// The programs the cases start: the system's own tools on Linux, the helper built beside the
// tests on Windows.
#ifdef _WIN32
std::filesystem::path helper_path() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / "process_helper.exe";
}

ProcessOptions helper(std::vector<std::string> args) {
  ProcessOptions o;
  o.executable = helper_path().string();
  o.args = std::move(args);
  o.time_limit = 10s;
  return o;
}

ProcessOptions sleeper() { return helper({"sleep", "100000"}); }
ProcessOptions echo(std::vector<std::string> args) {
  args.insert(args.begin(), "echo");
  return helper(std::move(args));
}
ProcessOptions cat() { return helper({"cat"}); }
ProcessOptions report() { return helper({"report"}); }
ProcessOptions print_env(const std::string& name) { return helper({"env", name}); }
ProcessOptions flood(int bytes) { return helper({"flood", std::to_string(bytes)}); }
ProcessOptions exit_at_once() { return helper({"exit", "0"}); }
const char* const kAbsentProgram = "C:\\nonexistent\\program.exe";
bool gone(pid_t pid) { return process_ended(pid); }
void set_env(const char* name, const char* value) { ::_putenv_s(name, value); }
void unset_env(const char* name) { ::_putenv_s(name, ""); }
#else
ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.executable = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.time_limit = 10s;
  return o;
}

ProcessOptions sleeper() {
  ProcessOptions o;
  o.executable = "/bin/sleep";
  o.args = {"100"};
  return o;
}
ProcessOptions echo(std::vector<std::string> args) {
  ProcessOptions o;
  o.executable = "/bin/echo";
  o.args = std::move(args);
  return o;
}
ProcessOptions cat() {
  ProcessOptions o;
  o.executable = "/bin/cat";
  return o;
}
ProcessOptions report() {
  return sh("read line; echo \"in=$line\"; echo \"env=$CORVANE_X\"; pwd; echo oops >&2; exit 7");
}
ProcessOptions print_env(const std::string& name) { return sh("echo \"[${" + name + "-unset}]\""); }
ProcessOptions flood(int bytes) { return sh("head -c " + std::to_string(bytes) + " /dev/zero; echo done >&2"); }
ProcessOptions exit_at_once() { return sh("exit 0"); }
const char* const kAbsentProgram = "/nonexistent/program";
bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }
void set_env(const char* name, const char* value) { ::setenv(name, value, 1); }
void unset_env(const char* name) { ::unsetenv(name); }
#endif

TEST_F(ProcessTest, KillsAtTheTimeLimitAndSaysSo) {
  ProcessOptions o = sleeper();
  o.time_limit = 1s;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status.signal, kKillSignal);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 60s);  // far short of the program's 100 s
}

TEST_F(ProcessTest, TheKillReachesGrandchildrenHoldingThePipes) {
  // The child's own child keeps stdout open; only a kill of the whole group ends the wait.
#ifdef _WIN32
  auto o = helper({"grandchild"});
#else
  auto o = sh("sleep 100 & echo started; wait");
#endif
  o.time_limit = 3s;  // time enough on a loaded machine for the echo
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(ProcessTest, RefusesRelativeAndBareNames) {
#ifdef _WIN32
  const char* names[] = {"sh", "bin\\sh", ".\\sh.exe", "\\bin\\sh", "C:sh.exe", ""};
#else
  const char* names[] = {"sh", "bin/sh", "./sh", ""};
#endif
  for (const char* name : names) {
    ProcessOptions o;
    o.executable = name;
    auto r = run_process(o);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().text, HasSubstr("absolute path")) << name;
  }
}

TEST_F(ProcessTest, MissingProgramIsAStartFailure) {
  ProcessOptions o;
  o.executable = kAbsentProgram;
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr(std::string("cannot start ") + kAbsentProgram));
}

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  auto o = echo({"a b", "$(touch /tmp/corvane-should-not-exist)", ";", "|", "*", "%PATH%", "&", "^"});
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b $(touch /tmp/corvane-should-not-exist) ; | * %PATH% & ^\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/corvane-should-not-exist"));
}

TEST_F(ProcessTest, ExitCodeStdinEnvAndWorkingDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto o = report();
  o.stdin_data = "hello\n";
  o.env_add = {{"CORVANE_X", "42"}};
  o.working_dir = dir.string();
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 7);
  EXPECT_FALSE(r->timed_out);
  std::istringstream lines(r->out);
  std::string in, env, cwd;
  std::getline(lines, in);
  std::getline(lines, env);
  std::getline(lines, cwd);
  EXPECT_EQ(in, "in=hello");
  EXPECT_EQ(env, "env=42");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(cwd, dir, ec)) << cwd;
  EXPECT_TRUE(lines.get() == EOF) << r->out;
  EXPECT_EQ(r->err, "oops\n");
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, EnvRemoveDropsAVariable) {
  set_env("CORVANE_DROP_ME", "x");
  auto o = print_env("CORVANE_DROP_ME");
  o.env_remove = {"CORVANE_DROP_ME"};
  auto r = run_process(o);
  unset_env("CORVANE_DROP_ME");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[unset]\n");
}

TEST_F(ProcessTest, OutputIsCappedButTheChildIsNotBlocked) {
  auto o = flood(1000000);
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
  // Large input to a child that exits at once: our writes meet a closed pipe, which must not be fatal.
  auto o = exit_at_once();
  o.stdin_data = std::string(4 * 1024 * 1024, 'x');
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
}

#ifndef _WIN32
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
#else
TEST_F(ProcessTest, NullStreamsAndExitCodes) {
  // A code of its own is no kill, whatever its value; above 255 it arrives whole.
  for (int code : {0, 3, 128 + kKillSignal, 1060}) {
    auto o = helper({"exit", std::to_string(code)});
    o.stdout_mode = StreamMode::kNull;
    auto r = run_process(o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->status.code, code);
    EXPECT_FALSE(r->status.signal);
  }
}
#endif

TEST_F(ProcessTest, SpawnedChildTalksAndIsWaitedWithALimit) {
  ProcessOptions o = cat();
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
  ProcessOptions o = sleeper();
  o.stdin_mode = StreamMode::kPipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  auto s = child->write_stdin(std::string(1024 * 1024, 'x'), 200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "the child did not read its input in time");
}

TEST_F(ProcessTest, SpawnedChildKilledAndReadTimesOut) {
  auto child = Child::spawn(sleeper());
  ASSERT_TRUE(child);
  auto nothing = child->read(Child::Stream::kOut, 100ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  ASSERT_TRUE(child->kill());
  auto done = child->wait_for(5s);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->signal, kKillSignal);
  EXPECT_FALSE(child->running());
}

TEST_F(ProcessTest, DroppingARunningChildKillsIt) {
  pid_t pid;
  {
    auto child = Child::spawn(sleeper());
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(gone(pid));
}

#ifndef _WIN32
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
#else
// The caller's handle, opened the way a checking caller opens it: others may rename the file.
UniqueFd open_shared(const std::filesystem::path& path) {
  return win::fd_owning(win::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                        nullptr, OPEN_EXISTING, 0, nullptr)),
                        _O_RDONLY);
}

TEST_F(ProcessTest, RunsTheOpenedFileOnlyWhileThePathStillNamesIt) {
  // Windows starts programs by path: a file put at the path after the check must not run.
  auto dir = std::filesystem::temp_directory_path() / ("exec-fd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto prog = dir / "prog.exe";
  std::filesystem::copy_file(helper_path(), prog, std::filesystem::copy_options::overwrite_existing);
  UniqueFd opened = open_shared(prog);
  ASSERT_TRUE(opened);

  ProcessOptions o = helper({"exit", "5"});
  o.executable = prog.string();
  o.executable_fd = opened.get();
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status.code, 5);

  // The opened file moved aside (its handle lets it) and another one put in its place.
  std::filesystem::rename(prog, dir / "aside.exe");
  std::filesystem::copy_file(helper_path(), prog);
  r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("no longer names the file that was opened"));

  opened.reset();
  std::filesystem::remove_all(dir);
}

std::vector<std::string> parsed_back(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(win::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, EveryArgumentComesBackAsItWas) {
  // The first entry stands for the program name, which the parser reads by simpler rules.
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\app.exe", "plain"},
      {"p", "two words", "\ttab", "new\nline"},
      {"p", ""},
      {"p", "", "", "x"},
      {"p", "say \"hi\"", "\"", "\"\""},
      {"p", "trailing\\", "C:\\dir with space\\", "\\\\server\\share\\"},
      {"p", "back\\\"quote", "\\\\\"", "a\\\\b c"},
      {"p", "no\\space\\at\\all\\"},
      {"p", "%PATH%", "^&|<>", "Ünïcödé 测试"},
  };
  for (const auto& argv : cases) {
    auto line = windows_command_line(argv);
    EXPECT_EQ(parsed_back(line), argv) << win::narrow(line);
  }
}

TEST_F(ProcessTest, HardArgumentsReachTheProgramWhole) {
  const std::vector<std::string> args = {"a b", "\"quoted\"", "tail\\", "dir with space\\", "x\\\"y", ""};
  for (const auto& arg : args) {
    auto r = run_process(echo({arg, "end"}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, arg + " end\n") << arg;
  }
}

// A kernel child's output is waited for as long as it runs: a quiet child costs no processor
// time, whether its output is read by hand or by run_process. (Looking for output every few
// milliseconds costs over 10 ms a second; processor time is counted in steps of 10 ms or more.)
TEST_F(ProcessTest, WaitingForAQuietChildSpendsNoProcessorTime) {
  auto child = Child::spawn(sleeper());
  ASSERT_TRUE(child) << child.error().text;
  auto before = win::process_cpu_time();
  auto nothing = child->read(Child::Stream::kOut, 4s);
  auto spent = win::process_cpu_time() - before;
  ASSERT_TRUE(nothing) << nothing.error().text;
  EXPECT_FALSE(nothing->has_value());
  EXPECT_LT(spent, 30ms) << "read: ms of processor time: " << std::chrono::duration<double, std::milli>(spent).count();

  ProcessOptions quiet = sleeper();
  // Starting and ending the child costs some time of its own (up to 50 ms seen under Wine on a
  // busy machine); looking every few milliseconds would cost over 10 ms a second, 120 ms here.
  quiet.time_limit = 12s;
  before = win::process_cpu_time();
  auto r = run_process(quiet);
  spent = win::process_cpu_time() - before;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(spent, 100ms) << "run_process: ms of processor time: " << std::chrono::duration<double, std::milli>(spent).count();
}
#endif

#ifndef _WIN32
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
#endif

}  // namespace
}  // namespace base
