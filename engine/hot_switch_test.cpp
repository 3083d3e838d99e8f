/*
 * Tests the paths that send requests against a running test kernel, and those that must not
 * against an address where nothing answers. New configurations are derived from the running or the
 * sample one by a few edits, so that each case reaches the intended branch. Results are read back
 * from the controller and not only from the returned value.
 */
#include "engine/hot_switch.h"

#include <gtest/gtest.h>

#include "engine/test_kernel.h"

namespace engine {
namespace {

using nlohmann::json;

json runtime_of(const testing::RunningKernel& k) { return json::parse(k.runtime.text); }

// A failed request gives null, and looking up names in it yields null again, so a comparison with
// a member name fails instead of throwing.
json proxies_of(const ControllerEndpoint& endpoint) {
  auto answer = controller_request(endpoint, "/proxies", false);
  return answer ? (*answer)["proxies"] : json();
}

// Puts line-b first both among the proxies and in the first group, so it is the member to select,
// and proxies[0] in the derived cases. The argument is a copy; the source stays as it was.
json with_line_b(json config) {
  config["proxies"].insert(config["proxies"].begin(),
                           json{{"name", "line-b"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", 10}});
  config["proxy-groups"][0]["proxies"] = {"line-b", "line-a", "DIRECT"};
  return config;
}

TEST(HotSwitch, ReselectsWhenOnlyTheOrderOfSelectionMembersDiffers) {
  testing::RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  json old_config = runtime_of(kernel);
  json fresh = testing::good_config();
  // The port is taken over from the running configuration, since any difference beyond the member
  // order would rule out a re-selection.
  fresh["mixed-port"] = old_config["mixed-port"];
  fresh["proxy-groups"][0]["proxies"] = {"DIRECT", "line-a"};
  auto switched = hot_switch_config(kernel.runtime.endpoint, kernel.runtime.text, fresh.dump());
  ASSERT_TRUE(switched) << switched.error().text;
  EXPECT_TRUE(*switched);
  EXPECT_EQ(proxies_of(kernel.runtime.endpoint)["CORVANE"]["now"], "DIRECT");
}

TEST(HotSwitch, UploadsWhenOnlyTheLinesChangeAndSelectsTheNewFirstMember) {
  testing::RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  json fresh = with_line_b(runtime_of(kernel));
  // The missing secret does not count as a difference, and the upload fills it in from the
  // endpoint.
  fresh.erase("secret");
  auto switched = hot_switch_config(kernel.runtime.endpoint, kernel.runtime.text, fresh.dump());
  ASSERT_TRUE(switched) << switched.error().text;
  EXPECT_TRUE(*switched);
  auto proxies = proxies_of(kernel.runtime.endpoint);
  EXPECT_EQ(proxies["CORVANE"]["now"], "line-b");
  // The kernel kept its controller and secret: this very request used them.
  EXPECT_TRUE(proxies.contains("line-b"));
}

TEST(HotSwitch, AnswersFalseWithoutRequestWhenARestartIsNeeded) {
  // An endpoint nobody answers on: any request would fail the switch instead of answering false.
  ControllerEndpoint nowhere{"127.0.0.1:9", std::string(64, 'a'), std::string(16, 'a'), std::nullopt};
  json base = testing::good_config();
  struct Case {
    const char* name;
    json fresh;
  };
  // Starting from with_line_b rules out the re-selection, so each case gets as far as the later
  // checks. Port, mode and rule fail the comparison of the remaining keys, the local file is
  // caught before it.
  json port = with_line_b(base);
  port["mixed-port"] = 17891;
  json mode = with_line_b(base);
  mode["mode"] = "global";
  json rule = with_line_b(base);
  rule["rules"] = {"DOMAIN,example.com,DIRECT", "MATCH,CORVANE"};
  json ca = with_line_b(base);
  // The key sits one level down inside line-b, so only the recursive search finds it.
  ca["proxies"][0]["tls"] = {{"ca", "/etc/ssl/ca.pem"}};
  for (const auto& c : {Case{"port", port}, Case{"mode", mode}, Case{"rule", rule}, Case{"local file", ca}}) {
    auto switched = hot_switch_config(nowhere, base.dump(), c.fresh.dump());
    ASSERT_TRUE(switched) << c.name << ": " << switched.error().text;
    EXPECT_FALSE(*switched) << c.name;
  }
  json no_selection = base;
  // Without a selection group two equal texts give an empty list of selections, which is true
  // without a request.
  no_selection["proxy-groups"][0]["type"] = "url-test";
  auto same = hot_switch_config(nowhere, no_selection.dump(), no_selection.dump());
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
}

TEST(HotSwitch, RefusalsAndBrokenConfigurationsGiveTheirTexts) {
  ControllerEndpoint nowhere{"127.0.0.1:9", std::string(64, 'a'), std::string(16, 'a'), std::nullopt};
  std::string good = testing::good_config().dump();
  struct Case {
    std::string old_text, new_text, want;
  };
  // "{" and "nope" do not parse and name the side at fault; "[1]" and "7" parse but are no
  // objects, which gives the common text.
  for (const auto& c : {Case{good, "{", "新线路配置无效"}, Case{"nope", good, "旧线路配置无效"},
                        Case{good, "[1]", "线路配置无效"}, Case{"7", good, "线路配置无效"}}) {
    auto switched = hot_switch_config(nowhere, c.old_text, c.new_text);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text, c.want);
  }

  testing::RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  json fresh = with_line_b(runtime_of(kernel));
  (void)kernel.install.control({{"put_config_status", 400}});
  auto refused = hot_switch_config(kernel.runtime.endpoint, kernel.runtime.text, fresh.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kHotUpdateRefused);
  // The refusal ends the switch before any selection, and the kernel still has its old lines.
  EXPECT_FALSE(proxies_of(kernel.runtime.endpoint).contains("line-b"));

  (void)kernel.install.control(json::object());
  // The added group changes the number of groups, so this goes by upload. The upload is accepted
  // and the first group selected; then "spare" has no first member to select.
  json empty_group = fresh;
  empty_group["proxy-groups"].push_back({{"name", "spare"}, {"type", "select"}, {"proxies", json::array()}});
  auto ambiguous = hot_switch_config(kernel.runtime.endpoint, kernel.runtime.text, empty_group.dump());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text, kLineSelectionAmbiguous);
}

TEST(HotSwitch, LocalFilesAreFoundAtAnyDepth) {
  EXPECT_TRUE(proxies_without_local_files(json()));
  // The text "ca" is a value here and not a key, so it does not count.
  EXPECT_TRUE(proxies_without_local_files(json("ca")));
  EXPECT_TRUE(proxies_without_local_files(json::array({{{"name", "a"}, {"ws-opts", {{"headers", {{"Host", "x"}}}}}}})));
  // Matching goes by key name alone: a web socket "path" such as "/ws" counts as well, and such a
  // line is left to a restart.
  EXPECT_FALSE(proxies_without_local_files(json::array({{{"name", "a"}, {"ws-opts", {{"path", "/ws"}}}}})));
  // Nested arrays are searched too, and the empty value makes no difference.
  EXPECT_FALSE(proxies_without_local_files(json::array({json::array({{{"private-key", ""}}})})));
  EXPECT_FALSE(proxies_without_local_files(json{{"client-fingerprint-path", "x"}}));
}

}  // namespace
}  // namespace engine
