#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/layering/layering.h"
#include "tools/layering/tree_fixture.h"

namespace layering {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The project's own tree: links, include paths and the modules of each folder.
TEST(Structure, TheProjectPassesEveryCheck) {
  LayerOrder order = project_order();
  ASSERT_THAT(order.error, IsEmpty());
  auto links = check_links(kProjectRoot, order);
  EXPECT_TRUE(links.empty()) << report(links);
  auto sources = check_cmake_sources(kProjectRoot, order);
  EXPECT_TRUE(sources.empty()) << report(sources);
  auto relative = check_relative_includes(kProjectRoot);
  EXPECT_TRUE(relative.empty()) << report(relative);
  auto cycles = check_folder_cycles(kProjectRoot, order);
  EXPECT_TRUE(cycles.empty()) << report(cycles);

  LayerOrder web = project_order("## Front-end layers");
  ASSERT_THAT(web.error, IsEmpty());
  auto imports = check_web_imports(kProjectRoot / "ui" / "web" / "src", web);
  EXPECT_TRUE(imports.empty()) << report(imports);
  auto web_cycles = check_web_cycles(kProjectRoot / "ui" / "web" / "src", web);
  EXPECT_TRUE(web_cycles.empty()) << report(web_cycles);
}

TEST_F(Tree, FrontEndImportsPointDown) {
  auto web = parse_layer_order(
      "## Layers\n1. `base`\n"
      "## Front-end layers\n"
      "1. `bridge` — lowest\n"
      "2. `main/stores` — state\n"
      "3. `main/home` `main/pages` — screens\n"
      "4. `main` — the root\n",
      "## Front-end layers");
  ASSERT_THAT(web.error, IsEmpty());
  write("src/main.tsx", "import { App } from \"./main/MainApp\";\n");
  write("src/bridge/bridge.ts", "export const x = 1;\n");
  write("src/main/MainApp.tsx", "import { Home } from \"./home/Home\";\nimport \"../index.css\";\n");
  write("src/main/stores/lines.ts",
        "import {\n  invoke,\n} from \"../../bridge/bridge\";\nimport { parse } from \"yaml\";\n"
        "import flags from \"../../../public/flags.json\";\nimport { y } from \"./other\";\n");
  write("src/main/home/Home.tsx",
        "import { lines } from '../stores/lines';\nconst Page = lazy(() => import(\"../MainApp\"));\n"
        "export { Pages } from \"../pages/Pages\";\n");
  write("src/main/home/Home.test.tsx", "import { App } from \"../../main\";\nimport { P } from \"../pages/P\";\n");
  write("src/main/stores/state.ts", "import { Home } from \"../home/Home\";\n");
  write("src/extra/thing.ts", "export {};\n");
  auto violations = check_web_imports(root_ / "src", web);
  EXPECT_THAT(violations,
              ElementsAre(AllOf(Field(&Violation::file, "extra/thing.ts"),
                                Field(&Violation::text, HasSubstr("no folder of the front end's layer order"))),
                          AllOf(Field(&Violation::file, "main/home/Home.tsx"), Field(&Violation::line, 2u),
                                Field(&Violation::text, HasSubstr("imports ../MainApp of main (layer 4), a higher layer"))),
                          AllOf(Field(&Violation::file, "main/home/Home.tsx"), Field(&Violation::line, 3u),
                                Field(&Violation::text, HasSubstr("a folder of the same layer"))),
                          AllOf(Field(&Violation::file, "main/stores/state.ts"), Field(&Violation::line, 1u))))
      << report(violations);
}

// The fault this check exists for: a circle of front-end modules of one folder (the translation
// table and the rows it gathers, which took their row type from the table).
TEST_F(Tree, FrontEndModulesOfOneFolderThatImportEachOtherFail) {
  auto web = parse_layer_order(
      "## Layers\n1. `base`\n"
      "## Front-end layers\n"
      "1. `i18n` — lowest\n"
      "2. `main/stores` — state\n"
      "3. `main/home` — screens\n"
      "4. `main` — the root\n",
      "## Front-end layers");
  ASSERT_THAT(web.error, IsEmpty());
  write("src/i18n/table.ts",
        "import { ACCOUNT_ROWS } from \"./rows/account\";\nimport {\n  BACKEND_ROWS,\n} from './backendRows';\n"
        "export type Row = readonly [string, string];\n");
  write("src/i18n/rows/account.ts", "import type { Row } from \"../table\";\nexport const ACCOUNT_ROWS: Row[] = [];\n");
  write("src/i18n/backendRows.ts", "import type { Row } from \"./table\";\n");
  // A lazy import closes a circle as well; a folder's index module is found by the folder's name.
  write("src/main/MainApp.tsx", "const Page = lazy(() => import(\"./pages\"));\n");
  write("src/main/pages/index.ts", "export { root } from \"../MainApp\";\n");
  // Across folders is the layer check's business; a module importing itself and files that are
  // no modules make no circle.
  write("src/main/stores/lines.ts", "import { Home } from \"../home/Home\";\nimport \"./lines\";\n");
  write("src/main/home/Home.tsx", "import { lines } from \"../stores/lines\";\nimport \"./Home.css\";\n");
  write("src/main/home/Home.css", "");
  write("src/main.tsx", "import { App } from \"./main/MainApp\";\n");
  auto violations = check_web_cycles(root_ / "src", web);
  EXPECT_THAT(violations,
              ElementsAre(AllOf(Field(&Violation::file, "i18n/backendRows.ts"),
                                Field(&Violation::text, HasSubstr("modules of i18n import each other in a circle: "
                                                                  "i18n/backendRows.ts -> i18n/table.ts -> "
                                                                  "i18n/backendRows.ts"))),
                          AllOf(Field(&Violation::file, "main/MainApp.tsx"),
                                Field(&Violation::text, HasSubstr("main/MainApp.tsx -> main/pages/index.ts -> "
                                                                  "main/MainApp.tsx")))))
      << report(violations);
  // Moving the shared type down ends the circle.
  write("src/i18n/row.ts", "export type Row = readonly [string, string];\n");
  write("src/i18n/rows/account.ts", "import type { Row } from \"../row\";\n");
  write("src/i18n/backendRows.ts", "import type { Row } from \"./row\";\n");
  write("src/main/pages/index.ts", "export const root = 1;\n");
  violations = check_web_cycles(root_ / "src", web);
  EXPECT_TRUE(violations.empty()) << report(violations);
}

// The project's functions that make targets, as cmake/ declares them.
constexpr const char* kTargetFunctions =
    "function(corvane_library name)\n"
    "  cmake_parse_arguments(ARG \"\" \"\" \"SOURCES;DEPS\" ${ARGN})\n"
    "  add_library(${name} STATIC ${ARG_SOURCES})\n"
    "endfunction()\n"
    "function(corvane_test name)\n"
    "  add_executable(${name} ${ARG_SOURCES})\n"
    "endfunction()\n";

TEST_F(Tree, LinksThatPointDownPass) {
  write("cmake/Project.cmake", kTargetFunctions);
  write("base/CMakeLists.txt",
        "# corvane_library(corvane_engine) in a comment defines nothing\n"
        "corvane_library(corvane_base SOURCES a.cpp DEPS fmt::fmt)\n");
  write("engine/CMakeLists.txt",
        "function(engine_program name)\n"
        "  add_executable(${name} main.cpp)\n"
        "endfunction()\n"
        "corvane_library(corvane_engine SOURCES \"e.cpp\"\n"
        "  DEPS corvane_base ${EXTRA_LIBS})\n"
        "engine_program(engine_tool)\n"
        "target_link_libraries(engine_tool PRIVATE corvane_engine Threads::Threads)\n");
  write("app/CMakeLists.txt", "add_library(corvane_app STATIC app.cpp)\n"
                              "target_link_libraries(corvane_app PUBLIC corvane_engine corvane_base)\n");
  auto violations = check_links(root_, order_);
  EXPECT_TRUE(violations.empty()) << report(violations);
}

// The fault this check exists for: a subsystem linking the application (or a peer) for nothing.
TEST_F(Tree, AnUpwardOrSidewaysLinkFails) {
  write("cmake/Project.cmake", kTargetFunctions);
  write("base/CMakeLists.txt", "corvane_library(corvane_base SOURCES a.cpp)\n");
  write("engine/CMakeLists.txt",
        "function(engine_library name)\n"
        "  corvane_library(${name} SOURCES x.cpp)\n"
        "endfunction()\n"
        "engine_library(corvane_connect DEPS corvane_base\n"
        "  corvane_app)\n");
  write("settings/CMakeLists.txt", "corvane_test(settings_tests SOURCES t.cpp DEPS corvane_connect)\n");
  write("app/CMakeLists.txt", "corvane_library(corvane_app SOURCES app.cpp)\n");
  auto violations = check_links(root_, order_);
  EXPECT_THAT(violations,
              ElementsAre(AllOf(Field(&Violation::file, "engine/CMakeLists.txt"), Field(&Violation::line, 4u),
                                Field(&Violation::text, HasSubstr("corvane_connect of engine (layer 3) links "
                                                                  "corvane_app of app (layer 4), a higher layer"))),
                          AllOf(Field(&Violation::file, "settings/CMakeLists.txt"),
                                Field(&Violation::text, HasSubstr("a folder of the same layer")))))
      << report(violations);
}

// The fault this check exists for: a folder compiling another folder's source, which the link
// and include checks then cannot see (`../app/x.cpp` built into an engine target).
TEST_F(Tree, ACMakeFileNamingAnotherFoldersSourceFails) {
  write("cmake/Project.cmake", std::string(kTargetFunctions) + "function(more name)\n  target_sources(${name} PRIVATE ../x.cpp)\nendfunction()\n");
  write("base/CMakeLists.txt",
        "# add_library(b STATIC ../app/commented.cpp) in a comment builds nothing\n"
        "corvane_library(corvane_base SOURCES a.cpp sub/b.cpp \"quoted.cpp\" ${CMAKE_CURRENT_SOURCE_DIR}/c.cpp\n"
        "  ${CMAKE_CURRENT_LIST_DIR}/d.h ${CMAKE_CURRENT_BINARY_DIR}/generated.cpp ${EXTRA_SOURCES}\n"
        "  $<$<BOOL:${X}>:x.cpp> DEPS fmt::fmt)\n");
  write("engine/CMakeLists.txt",
        "corvane_library(corvane_engine SOURCES e.cpp)\n"
        "target_sources(corvane_engine PRIVATE ../app/x.cpp)\n");
  write("platform/CMakeLists.txt",
        "add_library(corvane_small STATIC\n  ../base/fs.cpp\n  own.cpp)\n"
        "set_source_files_properties(../base/fs.cpp PROPERTIES COMPILE_DEFINITIONS X=1)\n");
  write("app/CMakeLists.txt",
        "corvane_library(corvane_app SOURCES app.cpp ${PROJECT_SOURCE_DIR}/settings/s.cpp ${PROJECT_SOURCE_DIR}/app/own.cpp\n"
        "  program/wire.cpp)\n");
  auto violations = check_cmake_sources(root_, order_);
  EXPECT_THAT(violations,
              ElementsAre(AllOf(Field(&Violation::file, "app/CMakeLists.txt"), Field(&Violation::line, 1u),
                                Field(&Violation::text, HasSubstr("names ${PROJECT_SOURCE_DIR}/settings/s.cpp, a "
                                                                  "source of settings (layer 3)"))),
                          // app/program is a folder of its own in the fixture's order.
                          AllOf(Field(&Violation::file, "app/CMakeLists.txt"),
                                Field(&Violation::line, 2u),
                                Field(&Violation::text, HasSubstr("names program/wire.cpp, a source of app/program"))),
                          AllOf(Field(&Violation::file, "engine/CMakeLists.txt"), Field(&Violation::line, 2u),
                                Field(&Violation::text, HasSubstr("names ../app/x.cpp, a source of app (layer 4)"))),
                          // Each source is named at its own line of a call that spans several.
                          AllOf(Field(&Violation::file, "platform/CMakeLists.txt"), Field(&Violation::line, 2u),
                                Field(&Violation::text, HasSubstr("names ../base/fs.cpp"))),
                          AllOf(Field(&Violation::file, "platform/CMakeLists.txt"), Field(&Violation::line, 4u))))
      << report(violations);
}

TEST_F(Tree, ARelativeIncludeFails) {
  write("engine/a.cpp", "#include \"engine/a.h\"\n#include \"../base/b.h\"\n");
  write("engine/sub/c.cpp", "#include \"./c.h\"\n#include <../system.h>\n#include \"engine/sub/../a.h\"\n");
  auto violations = check_relative_includes(root_);
  EXPECT_THAT(violations, ElementsAre(AllOf(Field(&Violation::file, "engine/a.cpp"), Field(&Violation::line, 2u),
                                            Field(&Violation::text, HasSubstr("../base/b.h"))),
                                      AllOf(Field(&Violation::file, "engine/sub/c.cpp"), Field(&Violation::line, 1u)),
                                      AllOf(Field(&Violation::file, "engine/sub/c.cpp"), Field(&Violation::line, 3u))))
      << report(violations);
}

TEST_F(Tree, ModulesOfOneFolderThatIncludeEachOtherFail) {
  // rule_source.cpp needs airport_rules.h and airport_rules.cpp needs rule_source.h: the two
  // modules hang together even though no header includes itself.
  write("engine/rule_source.h", "#pragma once\n");
  write("engine/rule_source.cpp", "#include \"engine/rule_source.h\"\n#include \"engine/airport_rules.h\"\n");
  write("engine/airport_rules.h", "#pragma once\n#include \"base/x.h\"\n");
  write("engine/airport_rules.cpp", "#include \"engine/airport_rules.h\"\n#include \"engine/rule_source.h\"\n");
  write("base/x.h", "#pragma once\n");
  // A circle of three through a neighbour named without its folder.
  write("settings/a.h", "#include \"settings/b.h\"\n");
  write("settings/b.h", "#include \"c.h\"\n");
  write("settings/c.cpp", "#include \"settings/c.h\"\n#include \"settings/a.h\"\n");
  write("settings/c.h", "#pragma once\n");
  auto violations = check_folder_cycles(root_, order_);
  EXPECT_THAT(violations,
              ElementsAre(Field(&Violation::text, HasSubstr("engine/airport_rules -> engine/rule_source -> "
                                                            "engine/airport_rules")),
                          Field(&Violation::text, HasSubstr("settings/a -> settings/b -> settings/c -> settings/a"))))
      << report(violations);
}

TEST_F(Tree, ModulesThatIncludeInOneDirectionPass) {
  write("engine/a.h", "#pragma once\n#include \"engine/b.h\"\n");
  write("engine/a.cpp", "#include \"engine/a.h\"\n");
  write("engine/a_test.cpp", "#include \"engine/a.h\"\n#include \"engine/b.h\"\n");
  write("engine/b.h", "#pragma once\n#include \"base/x.h\"\n");
  write("engine/b.cpp", "#include \"engine/b.h\"\n#include \"engine/c.h\"\n");
  write("engine/c.h", "#pragma once\n");
  // Across folders is the layer check's business, not a folder's circle.
  write("base/x.h", "#pragma once\n#include \"engine/a.h\"\n");
  // A module's private header shares its insides between the files that implement it.
  write("engine/shell.h", "#pragma once\n");
  write("engine/shell_impl.h", "#pragma once\n#include \"engine/shell.h\"\n");
  write("engine/shell.cpp", "#include \"engine/shell_impl.h\"\n");
  write("engine/shell_window.cpp", "#include \"engine/shell_impl.h\"\n");
  auto violations = check_folder_cycles(root_, order_);
  EXPECT_TRUE(violations.empty()) << report(violations);
}

}  // namespace
}  // namespace layering
