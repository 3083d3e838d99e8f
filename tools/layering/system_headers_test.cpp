#include "tools/layering/system_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/layering/tree_fixture.h"

namespace layering {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

TEST(SystemHeaders, OnlyThePlatformCallsTheSystemInThisTree) {
  auto violations = check_system_headers(kProjectRoot, project_system_header_rules());
  EXPECT_TRUE(violations.empty()) << report(violations);
}

// The layer checks' temporary tree; these tests need only its files.
class SystemHeaderTree : public Tree {
 protected:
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
