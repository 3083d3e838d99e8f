// The built program, run as the client runs it: exit codes, standard error and what it changes.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "platform/service_manager.h"
#include "tools/stale-service-sweep/constants.h"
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

// Nested members the tool does not know are kept and written back, but only up to the client's
// JSON depth: a file nested deeper is damaged, refused with the damaged file's code and left as it is.
TEST(Program, AStateFileNestedDeeperThanTheLimitIsDamagedAndLeftAsItIs) {
  // `levels` in the whole file: its object and the arrays of one member the tool does not know.
  auto with_nested_member = [](const std::filesystem::path& file, int levels) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto inner = static_cast<std::size_t>(levels - 1);
    ASSERT_EQ(text.front(), '{');
    text.replace(0, 1, "{\"kept\":" + std::string(inner, '[') + std::string(inner, ']') + ",");
    std::ofstream(file, std::ios::trunc) << text;
  };
  auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto name = sweep::testing::legacy_name();
  for (const char* which : {"services.json", "filtering-platform/engine.json"}) {
    for (int levels : {kStateFileMaxDepth, kStateFileMaxDepth + 1, 80'000}) {
      SCOPED_TRACE(std::string(which) + " nested " + std::to_string(levels) + " levels");
      MachineState machine;
      auto table = platform::make_file_service_manager(machine.root() / "services.json");
      ASSERT_TRUE(table->create_service(name, {"/opt/CorvaneTun.exe", "LocalSystem", "Corvane TUN"}));
      machine.write_store(name, machine.owned_filters(name, 3));
      const auto file = machine.root() / which;
      with_nested_member(file, levels);
      const std::string services_before = read(machine.root() / "services.json");
      const std::string store_before = read(machine.store_file());

      auto r = run_tool(machine, {"--cleanup"});
      if (levels <= kStateFileMaxDepth) {
        EXPECT_EQ(r.status.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(nlohmann::json::parse(read(file))["kept"].dump().size(), 2u * static_cast<std::size_t>(levels - 1));
        continue;
      }
      EXPECT_EQ(r.status.code, 1);
      EXPECT_EQ(r.err, "The configuration registry database is corrupt.\n");
      EXPECT_EQ(read(machine.root() / "services.json"), services_before);
      EXPECT_EQ(read(machine.store_file()), store_before);
    }
  }
}

}  // namespace
}  // namespace sweep
