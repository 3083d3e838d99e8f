/*
 * Checks the table-backed service control against files on disk, partly side by side with the
 * platform layer's own manager on the same table. One test takes a service from running through
 * stopping and stopped to removal, with both sides changing it in turn; others cover an absent
 * table, a damaged one and a root without access. The last test covers how the state root is
 * picked from the environment.
 */
#include "tools/stale-service-sweep/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "tools/stale-service-sweep/state_files.h"
#include "tools/stale-service-sweep/test_support.h"

namespace sweep {
namespace {

using sweep::testing::MachineState;

// The client's platform layer and the tool share `services.json`: what one writes the other
// reads, and the tool keeps the members it does not use.
TEST(ServiceTable, SharedWithThePlatformLayer) {
  MachineState machine;
  auto platform_manager = platform::make_file_service_manager(machine.root() / "services.json");
  const std::string name = "CorvaneTun-7bd4f6bad72c13f5d0f4";
  ASSERT_TRUE(platform_manager->create_service(name, {"/opt/legacy.exe", "LocalSystem", "Legacy"}));
  ASSERT_TRUE(platform_manager->create_service("pelk_service_x", {"/opt/pelk.exe", "LocalSystem", "Pelk"}));
  // The process id is set so that the test can find it unchanged after the tool's stop.
  ASSERT_TRUE(platform_manager->set_status(name, {platform::ServiceState::kRunning, 4242, 0}));

  auto control = make_table_service_control(machine.root());
  auto manager = control->open_manager();
  ASSERT_TRUE(manager);
  auto service = (*manager)->open_service("corvanetun-7BD4F6BAD72C13F5D0F4");  // any ASCII case
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)->query_state().value(), ServiceState::kRunning);

  ASSERT_TRUE((*service)->stop());
  auto seen = platform_manager->query_status(name).value();
  EXPECT_EQ(seen.state, platform::ServiceState::kStopPending);
  EXPECT_EQ(seen.process_id, 4242u);
  EXPECT_EQ(platform_manager->query_config(name).value().binary_path, "/opt/legacy.exe");
  // The entry stays STOP_PENDING until its host reports, and stop refuses that state.
  EXPECT_EQ((*service)->stop().error().code, win::kServiceCannotAcceptControl);

  // The platform manager plays the service's host here. The open handle sees the change because
  // each query reads the file again.
  ASSERT_TRUE(platform_manager->set_status(name, {platform::ServiceState::kStopped, 0, 0}));
  EXPECT_EQ((*service)->query_state().value(), ServiceState::kStopped);
  EXPECT_EQ((*service)->stop().error().code, win::kServiceNotActive);

  ASSERT_TRUE((*service)->remove());
  EXPECT_EQ(platform_manager->query_status(name).error().code, platform::win::kServiceDoesNotExist);
  EXPECT_EQ(platform_manager->list().value(), std::vector<std::string>{"pelk_service_x"});
  EXPECT_EQ(platform_manager->query_config("pelk_service_x").value().display_name, "Pelk");

  // A fresh open of the removed name gives 1060, where the old handle would give the
  // marked-for-delete code.
  auto missing = (*manager)->open_service(name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win::kServiceDoesNotExist);
  EXPECT_EQ(missing.error().text, "The specified service does not exist as an installed service.");
}

TEST(ServiceTable, NoTableMeansNoService) {
  MachineState machine;
  // Even the directory is absent, yet the manager opens and the missing table counts as empty.
  auto manager = make_table_service_control(machine.root() / "never-made")->open_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->open_service("CorvaneTun-x").error().code, win::kServiceDoesNotExist);
}

TEST(ServiceTable, ADamagedTableIsReportedNotRewritten) {
  MachineState machine;
  // The entry lacks a state, which open_manager doesn't notice because it doesn't read the table.
  std::ofstream(machine.root() / "services.json") << R"({"services":[{"name":"a"}]})";
  auto manager = make_table_service_control(machine.root())->open_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->open_service("a").error().code, win::kBadDb);
}

TEST(ServiceTable, WithoutAccessTheManagerDoesNotOpen) {
  MachineState machine;
  std::ofstream(machine.root() / "not-a-directory") << "x";
  // This case comes before the skip because it doesn't depend on permission bits, so it runs for
  // root too.
  auto on_file = make_table_service_control(machine.root() / "not-a-directory")->open_manager();
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().code, win::kAccessDenied);
  if (::geteuid() == 0) GTEST_SKIP() << "root may change anything";
  ASSERT_EQ(::chmod(machine.root().c_str(), 0500), 0);
  auto manager = make_table_service_control(machine.root())->open_manager();
  // Permissions come back before the assertion, because a failing one would leave the test with
  // the directory still read-only.
  ASSERT_EQ(::chmod(machine.root().c_str(), 0700), 0);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().text, "Access is denied.");
}

}  // namespace
}  // namespace sweep

namespace sweep {
namespace {

// The tool looks where the client's platform layer looks.
TEST(StateRoot, SameRulesAsThePlatformLayer) {
  // The lambda holds its own copy of the map, so the lookup stays valid after this call returns.
  auto env_of = [](std::map<std::string, std::string> values) -> EnvLookup {
    return [values](std::string_view name) -> std::optional<std::string> {
      auto it = values.find(std::string(name));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(platform_state_root(env_of({{"CORVANE_PLATFORM_DIR", "/x/state/"}, {"HOME", "/h"}})).value(), "/x/state/");
  EXPECT_EQ(platform_state_root(env_of({{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}})).value(), "/s/corvane-platform");
  // A relative path here is passed over in favour of HOME, whereas below a relative value in the
  // first variable fails outright, though HOME is usable.
  EXPECT_EQ(platform_state_root(env_of({{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}})).value(),
            "/h/.local/state/corvane-platform");
  EXPECT_FALSE(platform_state_root(env_of({{"CORVANE_PLATFORM_DIR", "rel"}, {"HOME", "/h"}})));
}

}  // namespace
}  // namespace sweep
