#include "tools/layering/system_headers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace layering {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

std::string report(const std::vector<Violation>& violations) {
  std::string text;
  for (const auto& v : violations) text += v.file + ":" + std::to_string(v.line) + ": " + v.text + "\n";
  return text;
}

TEST(SystemHeaders, OnlyThePlatformCallsTheSystemInThisTree) {
  auto violations = check_system_headers(CORVANE_SOURCE_DIR, project_system_header_rules());
  EXPECT_TRUE(violations.empty()) << report(violations);
}

class SystemHeaderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("system-headers-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }

  std::filesystem::path root_;
  SystemHeaderRules rules_{{"sys/socket.h", "unistd.h"}, {"platform/", "base/process"}, {"engine/old.cpp"}};
};

TEST_F(SystemHeaderTree, FlagsASystemHeaderOutsideThePlatformAndNothingElse) {
  write("platform/sockets_linux.cpp", "#include <sys/socket.h>\n#include <unistd.h>\n");
  write("base/process_linux.cpp", "#include <unistd.h>\n");
  write("engine/old.cpp", "#include <unistd.h>\n");
  write("engine/probe_test.cpp", "#include <sys/socket.h>\n");
  write("engine/testing/helper.cpp", "#include <sys/socket.h>\n");
  write("network/lan.cpp", "#include <vector>\n#include <arpa/inet.h>\n// #include <unistd.h> in a comment is no include\n");
  write("network/probe.cpp", "#include <string>\n  #  include <sys/socket.h>\n");
  write("build/release/network/gen.cpp", "#include <unistd.h>\n");
  auto violations = check_system_headers(root_, rules_);
  EXPECT_THAT(violations, ElementsAre(AllOf(Field(&Violation::file, "network/probe.cpp"), Field(&Violation::line, 2u),
                                            Field(&Violation::text, HasSubstr("<sys/socket.h>")))))
      << report(violations);
}

TEST_F(SystemHeaderTree, AMovedFileMustLeaveTheList) {
  write("engine/old.cpp", "#include <string>\n");
  auto violations = check_system_headers(root_, rules_);
  EXPECT_THAT(violations, ElementsAre(AllOf(Field(&Violation::file, "engine/old.cpp"),
                                            Field(&Violation::text, HasSubstr("not-yet-moved")))))
      << report(violations);
}

}  // namespace
}  // namespace layering
