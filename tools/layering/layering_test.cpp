#include "tools/layering/layering.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/layering/tree_fixture.h"

namespace layering {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The project's own tree against the order docs/architecture.md writes.
TEST(Layering, EveryIncludeOfTheProjectPointsDown) {
  LayerOrder order = project_order();
  ASSERT_THAT(order.error, IsEmpty());
  auto violations = check_tree(kProjectRoot, order);
  EXPECT_TRUE(violations.empty()) << report(violations);
}

TEST(Layering, ReadsTheNumberedListOfTheLayersSection) {
  auto order = parse_layer_order(
      "# Architecture\n"
      "1. `ignored` — a list before the section\n"
      "## Layers\n"
      "Lowest first.\n"
      "1. `base` — vocabulary, not `json`\n"
      "2. `engine` `settings/` — two independent folders\n"
      "3. `app`\n"
      "## Next\n"
      "4. `later` — after the section\n");
  ASSERT_THAT(order.error, IsEmpty());
  ASSERT_EQ(order.layers.size(), 3u);
  EXPECT_THAT(order.layers[0].folders, ElementsAre("base"));
  EXPECT_THAT(order.layers[1].folders, ElementsAre("engine", "settings"));
  EXPECT_THAT(order.layers[2].folders, ElementsAre("app"));
}

TEST(Layering, RefusesAnOrderItCannotRead) {
  EXPECT_THAT(parse_layer_order("# Architecture\n").error, HasSubstr("no numbered list"));
  EXPECT_THAT(parse_layer_order("## Layers\n1. `base`\n3. `app`\n").error, HasSubstr("not numbered"));
  EXPECT_THAT(parse_layer_order("## Layers\n1. base — no backticks\n").error, HasSubstr("names no folder"));
}

TEST_F(Tree, DownwardIncludesPass) {
  write("base/a.h", "#pragma once\n#include <vector>\n");
  write("platform/b.cpp", "#include \"platform/b.h\"\n#include \"base/a.h\"\n");
  write("engine/c.cpp", "  #  include \"platform/b.h\"\n#include \"local.h\"\n#include \"base/a.h\"\n");
  write("app/d.cpp", "#include \"engine/c.h\"\n#include \"settings/e.h\"\n");
  // Build output and installed packages are not ours.
  write("build/release/app/gen.cpp", "#include \"app/d.h\"\n");
  write("out/CMakeCache.txt", "");
  write("out/engine/generated.cpp", "#include \"app/d.h\"\n");
  write("ui/web/node_modules/x/y.c", "#include \"app/d.h\"\n");
  write(".git/z.h", "#include \"app/d.h\"\n");
  auto violations = check_tree(root_, order_);
  EXPECT_TRUE(violations.empty()) << report(violations);
}

// The fault this test exists for: a subsystem that reaches up into the application.
TEST_F(Tree, AnIncludeOfAHigherLayerFails) {
  write("engine/local_kernel.cpp", "#include \"engine/local_kernel.h\"\n\n#include \"app/lifecycle.h\"\n");
  write("base/a.h", "#include \"platform/b.h\"\n");
  auto violations = check_tree(root_, order_);
  EXPECT_THAT(violations,
              ElementsAre(AllOf(Field(&Violation::file, "base/a.h"), Field(&Violation::line, 1u),
                                Field(&Violation::text, HasSubstr("includes platform/b.h of platform (layer 2)"))),
                          AllOf(Field(&Violation::file, "engine/local_kernel.cpp"), Field(&Violation::line, 3u),
                                Field(&Violation::text, HasSubstr("engine (layer 3) includes app/lifecycle.h")))));
}

TEST_F(Tree, PeersOfOneLayerStayApart) {
  write("engine/a.cpp", "#include \"settings/b.h\"\n");
  auto violations = check_tree(root_, order_);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_THAT(violations[0].text, HasSubstr("same layer"));
}

TEST_F(Tree, TheLongestListedFolderDecides) {
  // app/program sits beside app in the fixture's order, so the two are peers.
  write("app/program/wire.cpp", "#include \"app/context.h\"\n");
  write("app/x/deep.cpp", "#include \"app/program/wire.h\"\n");
  auto violations = check_tree(root_, order_);
  ASSERT_EQ(violations.size(), 2u) << report(violations);
  EXPECT_EQ(violations[0].file, "app/program/wire.cpp");
  EXPECT_EQ(violations[1].file, "app/x/deep.cpp");
}

TEST_F(Tree, ASourceFileOutsideEveryFolderFails) {
  write("newfolder/x.cpp", "int x;\n");
  write("docs/notes.md", "#include \"app/a.h\"\n");
  auto violations = check_tree(root_, order_);
  ASSERT_EQ(violations.size(), 1u) << report(violations);
  EXPECT_EQ(violations[0].file, "newfolder/x.cpp");
  EXPECT_THAT(violations[0].text, HasSubstr("no folder of the layer order"));
}

}  // namespace
}  // namespace layering
