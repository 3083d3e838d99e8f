// The implementations this system's factory hands the program: they agree with each other and with
// the system's own programs as the parts of one machine do.
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include <unistd.h>

#include <cstdlib>
#endif

#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/constants.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::uint32_t own_process() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

std::string unique(std::string_view prefix) { return std::string(prefix) + std::to_string(std::random_device{}()); }

// Linux keeps the machine's state under the platform state and runtime roots: a test's own, set
// in the environment, where the system programs' stand-ins look for them too. Windows keeps it in
// the system and needs none.
class MachineRoots {
 public:
  MachineRoots() {
#ifndef _WIN32
    ::setenv(kEnvPlatformDir, (dir_.path() / "state").c_str(), 1);
    ::setenv(kEnvRuntimeDir, (dir_.path() / "run").c_str(), 1);
#endif
  }
  ~MachineRoots() {
#ifndef _WIN32
    ::unsetenv(kEnvPlatformDir);
    ::unsetenv(kEnvRuntimeDir);
#endif
  }
  MachineRoots(const MachineRoots&) = delete;
  MachineRoots& operator=(const MachineRoots&) = delete;

 private:
  TempDir dir_;
};

class SystemTest : public ::testing::Test {
 protected:
  MachineRoots roots_;
  std::unique_ptr<Paths> paths_ = System::paths(process_env(), "corvane-system-test");
  System system_{*paths_};
};

TEST_F(SystemTest, TheSystemsProgramsSeeWhatItsRegistryAndServiceTableHold) {
  auto programs = system_.system_programs();
  ASSERT_TRUE(programs) << programs.error().text;
  auto run = [&](std::string_view program, std::vector<std::string> args) {
    ProgramRun r;
    r.args = std::move(args);
    return (*programs)->run(program, r);
  };

  auto registry = system_.registry();
  ASSERT_TRUE(registry) << registry.error().text;
  const std::string key = unique("Software\\Corvane-system-");
  struct Cleanup {
    std::string key;
    ~Cleanup() {
#ifdef _WIN32
      ::RegDeleteTreeW(HKEY_CURRENT_USER, base::win::wide(key).c_str());
      ::RegDeleteKeyW(HKEY_CURRENT_USER, base::win::wide(key).c_str());
#endif
    }
  } cleanup{key};
  ASSERT_TRUE((*registry)->create_key(Hive::kCurrentUser, key));
  ASSERT_TRUE((*registry)->set_value(Hive::kCurrentUser, key, "ProxyServer", RegValue::sz("http=127.0.0.1:18888")));
  auto query = run("reg.exe", {"query", "HKCU\\" + key, "/v", "ProxyServer"});
  ASSERT_TRUE(query) << query.error().text;
  EXPECT_EQ(query->exit_code, 0u) << query->out << query->err;
  EXPECT_THAT(query->out, HasSubstr("http=127.0.0.1:18888"));

  auto services = system_.service_manager();
  ASSERT_TRUE(services) << services.error().text;
  const std::string name = unique("corvane_system_");
  auto created = (*services)->create_service(name, {"C:\\Program Files\\Pelk\\pelk-service.exe", "LocalSystem", ""});
#ifdef _WIN32
  if (!created && created.error().code == win::kAccessDenied) GTEST_SKIP() << "creating a service needs an administrator";
#endif
  ASSERT_TRUE(created) << created.error().text();
  auto seen = run("sc.exe", {"query", name});
  (void)(*services)->delete_service(name);
  ASSERT_TRUE(seen) << seen.error().text;
  EXPECT_EQ(seen->exit_code, 0u) << seen->out << seen->err;
  EXPECT_THAT(seen->out, HasSubstr("SERVICE_NAME: " + name));
}

// The program and a program beside it (the background service, a second client) each ask a
// factory of their own over the same roots: the pipes and named mutexes of one reach the other.
TEST_F(SystemTest, AnotherFactoryOverTheSameRootsReachesItsPipesAndMutexes) {
  auto other_paths = System::paths(process_env(), "corvane-system-test");
  System other(*other_paths);

  const std::string pipe = unique("\\\\.\\pipe\\corvane-system-");
  auto server = system_.named_pipes()->listen(pipe);
  ASSERT_TRUE(server) << server.error().text();
  auto client = other.named_pipes()->connect(pipe, 30s);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->server_pid, own_process());
  auto accepted = (*server)->accept(30s);
  ASSERT_TRUE(accepted && *accepted);

  const std::string mutex = unique("Local\\corvane-system-");
  EXPECT_EQ(other.locks()->open_named_mutex(mutex).error().code, win::kFileNotFound);
  auto held = system_.locks()->create_named_mutex(mutex);
  ASSERT_TRUE(held) << held.error().text();
  auto opened = other.locks()->open_named_mutex(mutex);
  EXPECT_TRUE(opened) << opened.error().text();
}

TEST_F(SystemTest, ItsLinkLauncherOpensNothingButHttpsLinks) {
  auto links = system_.link_launcher();
  for (const char* refused : {"http://example.com/", "file:///etc/passwd", "https://", "https://a b", "https://a\tb",
                              "javascript:alert(1)"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(links->open_https(refused));
  }
}

}  // namespace
}  // namespace platform
