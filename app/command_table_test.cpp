#include "app/command_table.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app {
namespace {

nlohmann::json load_fixture() {
  std::ifstream in(std::string(APP_TESTDATA_DIR) + "/command_table.json");
  return nlohmann::json::parse(in);
}

TEST(CommandTable, MatchesTheFixtureNameForName) {
  auto fixture = load_fixture();
  auto table = command_table();
  ASSERT_EQ(fixture.size(), 84u);
  ASSERT_EQ(table.size(), fixture.size());

  int sync = 0;
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& spec = table[i];
    const auto& want = fixture[i];
    SCOPED_TRACE(std::string(spec.name));
    names.insert(spec.name);
    EXPECT_EQ(spec.name, want["name"].get<std::string>());
    EXPECT_EQ(spec.kind == CommandKind::kSync ? "sync" : "async", want["kind"].get<std::string>());
    EXPECT_EQ(owner_name(spec.owner), want["owner"].get<std::string>());
    EXPECT_EQ(spec.takes_window, want["window"].get<bool>());
    ASSERT_EQ(spec.args.size(), want["args"].size());
    for (std::size_t a = 0; a < spec.args.size(); ++a) {
      EXPECT_EQ(spec.args[a].key, want["args"][a]["key"].get<std::string>());
      EXPECT_EQ(describe(spec.args[a]), want["args"][a]["kind"].get<std::string>());
    }
    sync += spec.kind == CommandKind::kSync;
  }
  EXPECT_EQ(names.size(), 84u);
  // advanced_load, account_forget and advanced_lan_info wait for other work (a settings save,
  // ConnectionGate, the engine lock), so they run as tasks rather than on the UI thread.
  EXPECT_EQ(sync, 24);
  EXPECT_EQ(static_cast<int>(table.size()) - sync, 60);
}

TEST(CommandTable, FindsOnlyExactNames) {
  for (const auto& spec : command_table()) {
    const CommandSpec* found = find_command(std::string(spec.name));
    ASSERT_NE(found, nullptr) << spec.name;
    EXPECT_EQ(found->name, spec.name);
  }
  for (const char* unknown : {"Shell_sync", "shell_syn", "shell_sync ", " shell_sync", "",
                              "core_stop_", "CORE_STOP", "plugin:window|show"}) {
    EXPECT_EQ(find_command(unknown), nullptr) << unknown;
  }
  std::string with_nul("core_stop\0", 10);
  EXPECT_EQ(find_command(with_nul), nullptr);
  EXPECT_EQ(find_command(std::string(1000, 'a')), nullptr);
}

}  // namespace
}  // namespace app
