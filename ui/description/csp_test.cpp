#include "ui/description/csp.h"

#include <gtest/gtest.h>

namespace ui::description {
namespace {

NonceSource counting(std::uint64_t start) {
  return [n = start]() mutable { return n++; };
}

TEST(Csp, ParseAndPrintKeepDirectivesAndSourceOrder) {
  const auto policy = parse_policy("  default-src 'self';connect-src ipc:  wss: ;; object-src 'none'");
  ASSERT_EQ(policy.size(), 3u);
  EXPECT_EQ(policy[1].name, "connect-src");
  EXPECT_EQ(policy[1].sources, (std::vector<std::string>{"ipc:", "wss:"}));
  EXPECT_EQ(policy_text(policy), "default-src 'self'; connect-src ipc: wss:; object-src 'none'");
}

TEST(Csp, HashesCreateScriptSrcWithSelfAndLeaveStyleSrcAlone) {
  const std::string_view global[] = {"'sha256-a'", "'sha256-b'"};
  std::string page = "<html></html>";
  const auto text = policy_for_page("default-src 'self'; style-src 'self' 'unsafe-inline'", page,
                                    {global, {}, {}}, counting(1));
  EXPECT_EQ(text,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(page, "<html></html>");
}

TEST(Csp, NoHashesAndNoNoncesLeaveThePolicyAsConfigured) {
  std::string page = "<p>x</p>";
  EXPECT_EQ(policy_for_page("default-src 'self'", page, {}, counting(1)), "default-src 'self'");
}

TEST(Csp, EachPlaceholderGetsItsOwnNonceInPageAndPolicy) {
  std::string page = "<script nonce=\"__CORVANE_SCRIPT_NONCE__\"></script>"
                     "<script nonce=\"__CORVANE_SCRIPT_NONCE__\"></script>"
                     "<style nonce=\"__CORVANE_STYLE_NONCE__\"></style>";
  const std::string_view page_scripts[] = {"'sha256-p'"};
  const std::string_view page_styles[] = {"'sha256-s'"};
  const auto text = policy_for_page("script-src 'self' 'wasm-unsafe-eval'", page,
                                    {{}, page_scripts, page_styles}, counting(7));
  EXPECT_EQ(page, "<script nonce=\"7\"></script><script nonce=\"8\"></script><style nonce=\"9\"></style>");
  EXPECT_EQ(text,
            "script-src 'self' 'wasm-unsafe-eval' 'nonce-7' 'nonce-8' 'sha256-p'; "
            "style-src 'self' 'nonce-9' 'sha256-s'");
}

TEST(Csp, SystemNoncesDiffer) {
  auto source = system_nonce_source();
  EXPECT_NE(source(), source());
}

}  // namespace
}  // namespace ui::description
