#include "app/command_table.h"

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "app/command_types.h"

namespace app {
namespace {

TEST(CommandTable, NamesAreUniqueAndWaitingCommandsAreTasks) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_FALSE(registrar_file(spec.registrar).empty()) << spec.name;
  }
  // These wait for other work (a settings save, ConnectionGate, the engine lock): on the UI thread
  // they would hold the window up.
  for (std::string_view name : {"advanced_load", "account_forget", "advanced_lan_info"}) {
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->kind, CommandKind::kAsync) << name;
  }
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

TEST(CommandTypes, TheCheckedInModuleIsWhatTheTableGenerates) {
  const std::string path = std::string(CORVANE_SOURCE_DIR) + "/" + kCommandTypesPath;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string checked_in((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(checked_in, front_end_command_types())
      << path << " differs from the command table; regenerate it with command_types_gen";
}

}  // namespace
}  // namespace app
