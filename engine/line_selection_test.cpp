#include "engine/line_selection.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/test_kernel.h"

namespace engine {
namespace {

using nlohmann::json;
using testing::RunningKernel;

json kernel_group(json all, json now) { return {{"all", std::move(all)}, {"now", std::move(now)}, {"type", "Selector"}}; }

TEST(VerifyLineGroups, ComparesMembersAndSelection) {
  json select_config = {{"mode", "rule"},
                        {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"a", "b"}}}}}};
  json url_test_config = {{"proxy-groups", {{{"name", "CORVANE"}, {"type", "url-test"}, {"proxies", {"a", "b"}}}}}};
  json global_config = select_config;
  global_config["mode"] = "global";
  auto answer = [](json group, std::optional<json> global = std::nullopt) {
    json a = {{"proxies", {{"CORVANE", std::move(group)}}}};
    if (global) a["proxies"]["GLOBAL"] = *global;
    return a;
  };
  // A group of thousands of lines, and the kernel's members of it in reverse order.
  json many = json::array();
  for (int i = 0; i < 5000; ++i) many.push_back("line-" + std::to_string(i));
  json many_config = {{"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", many}}}}};
  json many_reversed = many;
  std::reverse(many_reversed.begin(), many_reversed.end());
  json many_renamed = many_reversed;
  many_renamed[0] = "line-5000";
  struct Case {
    const char* name;
    json config;
    json answer;
    std::string_view want;  // empty: passes
  };
  std::vector<Case> cases = {
      {"same members in another order", select_config, answer(kernel_group({"b", "a"}, "a")), ""},
      {"one member more", select_config, answer(kernel_group({"a", "b", "c"}, "a")), kKernelLineDiffers},
      {"one member less", select_config, answer(kernel_group({"a"}, "a")), kKernelLineDiffers},
      {"select group not on its first member", select_config, answer(kernel_group({"a", "b"}, "b")), kKernelLineDiffers},
      {"no current member", select_config, answer({{"all", {"a", "b"}}}), kKernelLineDiffers},
      {"thousands of members in another order", many_config, answer(kernel_group(many_reversed, "line-0")), ""},
      {"thousands of members, one renamed", many_config, answer(kernel_group(many_renamed, "line-0")), kKernelLineDiffers},
      {"a member twice instead of another", select_config, answer(kernel_group({"a", "a"}, "a")), kKernelLineDiffers},
      {"url-test passes whichever member", url_test_config, answer(kernel_group({"a", "b"}, "b")), ""},
      {"url-test on a stranger", url_test_config, answer(kernel_group({"a", "b"}, "c")), kKernelLineDiffers},
      {"kernel lacks the group", select_config, json{{"proxies", json::object()}}, kKernelLacksMembers},
      {"kernel group without members", select_config, answer({{"now", "a"}}), kKernelLacksMembers},
      {"no groups", json{{"proxy-groups", json::array()}}, answer(kernel_group({"a"}, "a")), kLineWithoutGroups},
      {"group without a name", json{{"proxy-groups", {{{"proxies", {"a"}}}}}}, answer(kernel_group({"a"}, "a")),
       kLineGroupInvalid},
      {"global on the client group", global_config, answer(kernel_group({"a", "b"}, "a"), kernel_group({"CORVANE"}, "CORVANE")),
       ""},
      {"global elsewhere", global_config, answer(kernel_group({"a", "b"}, "a"), kernel_group({"DIRECT"}, "DIRECT")),
       kGlobalNotOnLine},
      {"global group missing", global_config, answer(kernel_group({"a", "b"}, "a")), kGlobalNotOnLine},
  };
  for (const auto& c : cases) {
    auto verdict = verify_line_groups(c.config, c.answer);
    if (c.want.empty()) {
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error().text;
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error().text, c.want) << c.name;
    }
  }
}

TEST(SelectKernelProxy, NothingToSelectSendsNothing) {
  ControllerEndpoint nowhere{"127.0.0.1:" + std::to_string(testing::free_port()), std::string(64, 'a'),
                             std::string(16, 'a'), std::nullopt};
  json one_line = {{"mode", "rule"},
                   {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"line-a"}}}}}};
  EXPECT_TRUE(select_kernel_proxy(nowhere, one_line.dump()));
  // Global mode needs a selection: with no kernel listening the request does not complete.
  one_line["mode"] = "global";
  auto refused = select_kernel_proxy(nowhere, one_line.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kSelectIncomplete);
  auto invalid = select_kernel_proxy(nowhere, "{nope");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, kLineConfigInvalid);
}

TEST(SelectKernelProxy, SelectsAndVerifiesOnARunningKernel) {
  RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  const auto& e = kernel.runtime.endpoint;
  // Moved away from the first member, then put back by the selection.
  ASSERT_TRUE(select_group_member(e, "CORVANE", "DIRECT"));
  auto config = json::parse(kernel.runtime.text);
  ASSERT_TRUE(select_kernel_proxy(e, config.dump()));
  auto proxies = controller_request(e, "/proxies", false);
  ASSERT_TRUE(proxies);
  EXPECT_EQ((*proxies)["proxies"]["CORVANE"]["now"], "line-a");

  config["mode"] = "global";
  ASSERT_TRUE(select_kernel_proxy(e, config.dump()));
  proxies = controller_request(e, "/proxies", false);
  EXPECT_EQ((*proxies)["proxies"]["GLOBAL"]["now"], "CORVANE");

  // A configuration the kernel does not run fails the verification.
  config["proxy-groups"][0]["proxies"] = {"line-a", "DIRECT", "REJECT"};
  auto differs = select_kernel_proxy(e, config.dump());
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text, kKernelLineDiffers);
}

TEST(SelectGroupMember, ReportsARefusedSelection) {
  RunningKernel kernel(json{{"select_status", 500}});
  ASSERT_TRUE(kernel.ready());
  auto refused = select_group_member(kernel.runtime.endpoint, "CORVANE", "DIRECT");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kSelectNotApplied);
}

TEST(CurrentAutomaticLine, NamesTheCandidateTheKernelRuns) {
  RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  engine::Runtime engine;
  tun_service::Runtime service;
  auto session = std::make_shared<ServiceSession>();
  session->endpoint = kernel.runtime.endpoint;
  service.service_session->session = session;

  std::vector<std::string> asked;
  AutomaticCandidateLookup lookup = [&](std::string_view id) -> base::Result<std::optional<AutomaticLine>> {
    asked.emplace_back(id);
    if (id == "line-a") return AutomaticLine{"line-a", "Tokyo 1", "http"};
    return std::optional<AutomaticLine>();
  };
  auto line = current_automatic_line(engine, service, lookup);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (AutomaticLine{"line-a", "Tokyo 1", "http"}));

  ASSERT_TRUE(select_group_member(kernel.runtime.endpoint, "CORVANE", "DIRECT"));
  line = current_automatic_line(engine, service, lookup);
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"line-a", "DIRECT"}));

  tun_service::Runtime no_kernel;
  auto none = current_automatic_line(engine, no_kernel, lookup);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kKernelNotRunning);
}

}  // namespace
}  // namespace engine
