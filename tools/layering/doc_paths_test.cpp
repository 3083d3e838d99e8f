#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/layering/layering.h"
#include "tools/layering/tree_fixture.h"

namespace layering {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;

TEST(DocumentedPaths, EveryPathTheReadmeAndDocsNameIsInTheTree) {
  auto missing = check_documented_paths(kProjectRoot);
  EXPECT_TRUE(missing.empty()) << report(missing);
}

TEST_F(Tree, APathThatNamesNothingIsFoundWithItsLine) {
  write(".gitignore", "/build/\nnode_modules/\n*.swp\n");
  write("app/exit.cpp", "");
  write("app/exit_test.cpp", "");
  write("ui/web/tests/window/a.test.ts", "");
  write("ui/web/src/main/stores/lines.ts", "");
  write("README.md",
        "Start at `app/exit` (a module) and `app/exit_test.cpp`; its tests are `app/*_test.cpp`.\n"
        "Built into `build/release/app/x`; kept in `ui/web/node_modules/y`.\n"
        "The page's tests: `tests/window/a.test.ts`, `main/stores`, `stores/lines.ts`, `src/**/*.ts`.\n"
        "Not paths: `lines::Line`, `https://example.com/a`, `nlohmann/json.hpp`, `/api/client`,\n"
        "`run/<time>.png`, `x.h` with `x.cpp`.\n"
        "```\nbash app/never.sh\n`app/never.sh`\n```\n"
        "Gone: `app/gone.h` and `app/*_fuzz.cpp`.\n");
  write("docs/more.md", "# More\n\nAnd `stores/gone.ts`.\n");
  EXPECT_THAT(check_documented_paths(root_),
              ElementsAre(AllOf(Field(&Violation::file, "README.md"), Field(&Violation::line, 10u),
                                Field(&Violation::text, "`app/gone.h` names nothing in the tree")),
                          AllOf(Field(&Violation::file, "README.md"), Field(&Violation::line, 10u),
                                Field(&Violation::text, "`app/*_fuzz.cpp` names nothing in the tree")),
                          AllOf(Field(&Violation::file, "docs/more.md"), Field(&Violation::line, 3u),
                                Field(&Violation::text, "`stores/gone.ts` names nothing in the tree"))));
}

}  // namespace
}  // namespace layering
