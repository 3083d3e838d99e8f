// The built program, run as the client runs it: exit codes, standard error and what it changes.
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/service_manager.h"
#include "tools/stale-service-sweep/test_support.h"

namespace sweep {
namespace {

using sweep::testing::MachineState;

base::ProcessResult run_tool(const MachineState& machine, std::vector<std::string> args) {
  base::ProcessOptions o;
  o.executable = SWEEP_BINARY;
  o.args = std::move(args);
  o.env_add = {{"CORVANE_PLATFORM_DIR", machine.root().string()}};
  o.time_limit = std::chrono::seconds(60);
  auto r = base::run_process(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r.value_or(base::ProcessResult{});
}

TEST(Program, ExitCodesAndWhatTheyLeave) {
  MachineState machine;
  const auto name = sweep::testing::legacy_name();
  auto table = platform::make_file_service_manager(machine.root() / "services.json");
  ASSERT_TRUE(table->create_service(name, {"/opt/CorvaneTun.exe", "LocalSystem", "Corvane TUN"}));
  machine.write_store(name, machine.owned_filters(name, 300),
                      {{"FwpmFilterDeleteByKey0", {{"after", 150}, {"status", 0x80320003u}}}});

  for (auto args : {std::vector<std::string>{}, {"--Cleanup"}, {"--cleanup", "now"}}) {
    auto r = run_tool(machine, args);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  // A deletion fails half-way: the transaction is rolled back and the service kept.
  auto failed = run_tool(machine, {"--cleanup"});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(failed.err, "The filter does not exist.\n");
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(machine.filter_keys().size(), 300u);
  EXPECT_TRUE(table->query_status(name));

  machine.write_store(name, machine.owned_filters(name, 300));
  auto done = run_tool(machine, {"--cleanup"});
  EXPECT_EQ(done.status.code, 0);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.out, "");
  EXPECT_TRUE(machine.filter_keys().empty());
  EXPECT_EQ(table->query_status(name).error().code, platform::win::kServiceDoesNotExist);
}

}  // namespace
}  // namespace sweep
