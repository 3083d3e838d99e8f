#include "tools/layering/error_texts.h"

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

TEST(ErrorTexts, NoCodeOfThisTreeDecidesOnAnErrorsWording) {
  auto violations = check_error_texts(kProjectRoot, project_error_text_rules());
  EXPECT_TRUE(violations.empty()) << report(violations);
}

// The layer checks' temporary tree; these tests need only its files.
class ErrorTextTree : public Tree {
 protected:
  std::vector<Violation> check(ErrorTextRules rules = {}) { return check_error_texts(root_, rules); }
  static auto at(const char* file, std::size_t line, const char* what) {
    return AllOf(Field(&Violation::file, file), Field(&Violation::line, line), Field(&Violation::text, HasSubstr(what)));
  }
};

// Each way of reading an error's text for a decision, one per line.
TEST_F(ErrorTextTree, FlagsEachFormOfADecisionOnAnErrorsText) {
  write("engine/forms.cpp",
        "void f() {\n"
        "  if (result.error().text == kGone) return;\n"                            // 2
        "  if (kGone != answer->error().text) return;\n"                           // 3
        "  if (error.text.find(\"gone\") != std::string::npos) return;\n"          // 4
        "  if (e.error().text().starts_with(\"x\")) return;\n"                    // 5
        "  if (last_error.text.ends_with(k)) return;\n"                            // 6
        "  if (is_gone(built.error().text)) return;\n"                             // 7
        "  if (std::regex_search(failure->text, pattern)) return;\n"               // 8
        "  if (err.text==k || cause.text() != k) return;\n"                        // 9
        "}\n");
  auto violations = check();
  EXPECT_THAT(violations, ElementsAre(at("engine/forms.cpp", 2, "compares"), at("engine/forms.cpp", 3, "compares"),
                                      at("engine/forms.cpp", 4, "searches (find)"),
                                      at("engine/forms.cpp", 5, "searches (starts_with)"),
                                      at("engine/forms.cpp", 6, "searches (ends_with)"),
                                      at("engine/forms.cpp", 7, "hands to is_gone()"),
                                      at("engine/forms.cpp", 8, "hands to regex_search()"),
                                      at("engine/forms.cpp", 9, "compares"), at("engine/forms.cpp", 9, "compares")))
      << report(violations);
  EXPECT_THAT(violations[0].text, HasSubstr("base::ErrorKind"));
}

// A name bound to the text is followed to the end of its function, and only there.
TEST_F(ErrorTextTree, FollowsANameBoundToTheText) {
  write("operator/bound.cpp",
        "void f() {\n"
        "  const std::string& text = result.error().text;\n"
        "  log(text);\n"
        "  if (text.find(\"revoked\") != std::string::npos) return;\n"  // 4
        "  std::string_view why = call.error().text;\n"
        "  if (item.why == x || why == kBusy) return;\n"                  // 6
        "}\n"
        "void g(const std::string& text) {\n"
        "  if (text == kBusy) return;\n"
        "}\n");
  auto violations = check();
  EXPECT_THAT(violations, ElementsAre(at("operator/bound.cpp", 4, "`text`, the error's text bound on line 2"),
                                      at("operator/bound.cpp", 6, "`why`, the error's text bound on line 5")))
      << report(violations);
}

// What is no decision on an error's wording: the kind, other objects' texts, the text shown or
// passed on, comments and literals, and the tests, fuzz targets and fakes that check texts.
TEST_F(ErrorTextTree, LeavesAloneWhatIsNoDecisionOnTheWording) {
  write("engine/fine.cpp",
        "void f() {\n"
        "  if (result.error().kind == base::ErrorKind::kMissing) return;\n"
        "  if (item->text == label || entry.text != name) return;\n"
        "  show(fmt::format(\"{}\", result.error().text));\n"
        "  auto text = result.error().text + \"!\";\n"
        "  if (text == kGone) return;\n"
        "  if (error.text.empty() || error.text.size() > 3) return;\n"
        "  // if (result.error().text == kGone) in a comment\n"
        "  /* error.text.find(x) */ const char* s = \"error.text == k\";\n"
        "  const char* raw = R\"re(error().text == k)re\";\n"
        "  int n = 1'000; char c = '\"'; if (result.error().kind != base::ErrorKind::kOther) return;\n"
        "}\n");
  for (const char* test : {"engine/fine_test.cpp", "engine/fine_fuzz.cpp", "engine/testing/helper.cpp",
                           "platform/fakes/fake.h"})
    write(test, "void t() { if (result.error().text == kGone) return; }\n");
  auto violations = check();
  EXPECT_THAT(violations, IsEmpty()) << report(violations);
}

// An exception allows the findings of its file whose line holds its mark, nothing else; one that
// allows nothing any more must leave the list.
TEST_F(ErrorTextTree, ExceptionsAllowTheirOwnLinesAndMustStillBeNeeded) {
  write("operator/pipeline.cpp",
        "void f() {\n"
        "  const std::string& text = result.error().text;\n"
        "  if (text.find(\"设备已强制下线\") != std::string::npos) return;\n"
        "  if (text.find(\"另一个\") != std::string::npos) return;\n"  // 4
        "}\n");
  write("updates/download.cpp", "void f() { if (got.error().kind == base::ErrorKind::kCancelled) return; }\n");
  ErrorTextRules rules{{{"operator/pipeline.cpp", "设备已强制下线", "the operator's text"},
                        {"engine/other.cpp", "设备已强制下线", "a file without that finding"}},
                       {{"updates/download.cpp", "kCancelledText", "converted since"}}};
  auto violations = check(rules);
  EXPECT_THAT(violations, ElementsAre(at("operator/pipeline.cpp", 4, "searches (find)"),
                                      at("engine/other.cpp", 0, "allows nothing any more"),
                                      at("updates/download.cpp", 0, "allows nothing any more")))
      << report(violations);
}

}  // namespace
}  // namespace layering
