#include "settings/advanced_store.h"

#include <optional>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "settings/constants.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

struct SettablePolicy final : PolicySource {
  base::Result<ModePolicy> answer = base::fail(std::string(kPolicyNotLoadedText));
  base::Result<ModePolicy> current() override { return answer; }
};

class StoreTest : public ::testing::Test {
 protected:
  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  fs::path document = advanced_settings_path(paths).value();
  std::mutex gate;
  SettablePolicy policy;

  void store_text(const std::string& text) { ASSERT_TRUE(storage::write_private_cache(document, text)); }
  void write_plain(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(storage::write_file_atomic(p, text));
  }
  std::string load_error() {
    auto s = load_advanced_settings(document);
    return s ? std::string("loaded") : s.error().text;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(document.parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StoreTest, NoDocumentLoadsTheDefaultsAndWritesNothing) {
  EXPECT_EQ(load_advanced_settings(document).value(), Settings{});
  EXPECT_EQ(document.filename(), "advanced.json");
  EXPECT_TRUE(files().empty());
}

// Documents from before the defaults marker kept 1500 and "mixed" as their defaults.
TEST_F(StoreTest, LegacyDefaultsAreMappedUntilTheMarkerExists) {
  struct Case {
    int mtu;
    const char* stack;
    bool marker;
    int want_mtu;
    const char* want_stack;
  };
  const Case cases[] = {
      {1500, "mixed", false, 9000, "mips"},
      {1500, "mixed", true, 1500, "mixed"},
      {1500, "system", false, 9000, "system"},
      {1400, "mixed", false, 1400, "mips"},
      {1501, "gvisor", false, 1501, "gvisor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mtu) + c.stack + (c.marker ? " marker" : ""));
    store_text(Json{{"mtu", c.mtu}, {"stack", c.stack}}.dump());
    std::error_code ec;
    fs::remove(defaults_marker_path(document), ec);
    if (c.marker) write_plain(defaults_marker_path(document), "1");
    auto s = load_advanced_settings(document).value();
    EXPECT_EQ(s.mtu, c.want_mtu);
    EXPECT_EQ(s.stack, c.want_stack);
  }
}

TEST_F(StoreTest, StoredDocumentFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view want;
  };
  std::string big = R"({"routeMode":"rule"})";
  big.insert(big.size() - 1, std::string(kMaxAdvancedFileBytes + 1 - big.size(), ' '));
  std::string at_cap = R"({"routeMode":"rule"})";
  at_cap.insert(at_cap.size() - 1, std::string(kMaxAdvancedFileBytes - at_cap.size(), ' '));
  const Case cases[] = {
      {"old key is dropped", R"({"closeOldConnections":true,"routeMode":"global"})", "loaded"},
      {"repeated key: the last counts", R"({"routeMode":"bad","routeMode":"direct"})", "loaded"},
      {"at the cap", at_cap, "loaded"},
      {"unknown key", R"({"closeOldConnection":true})", kAdvancedFormatInvalidText},
      {"wrong type", R"({"mtu":"9000"})", kAdvancedFormatInvalidText},
      {"not json", "{", kAdvancedFormatInvalidText},
      {"not an object", "[]", kAdvancedFormatInvalidText},
      {"empty", "", kAdvancedFormatInvalidText},
      {"one byte over the cap", big, kAdvancedTooLargeText},
      {"fails validation", R"({"mtu":100})", kMtuInvalidText},
      {"fails validation after mapping", R"({"mtu":1500,"stack":"mixed","routeMode":"auto"})", kRouteModeInvalidText},
  };
  for (const auto& c : cases) {
    store_text(c.text);
    EXPECT_EQ(load_error(), c.want) << c.name;
  }
  store_text(R"({"routeMode":"bad","routeMode":"direct"})");
  EXPECT_EQ(load_advanced_settings(document)->route_mode, "direct");
}

TEST_F(StoreTest, FailedLoadLeavesTheStoredFilesAsTheyWere) {
  store_text(R"({"mtu":100})");
  write_plain(policy_mode_marker_path(document), "rule");
  auto before = storage::read_private_cache(document).value();
  auto listing = files();
  EXPECT_EQ(load_error(), kMtuInvalidText);
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy).error().text, kMtuInvalidText);
  EXPECT_EQ(storage::read_private_cache(document).value(), before);
  EXPECT_EQ(files(), listing);
}

TEST_F(StoreTest, PlainDocumentOfAnOlderVersionIsReadOnceAndThenKeptEncrypted) {
  write_plain(document, R"({"routeMode":"global","lanPassword":"secret-pw"})");
  auto s = load_advanced_settings(document).value();
  EXPECT_EQ(s.route_mode, "global");
  EXPECT_FALSE(fs::exists(document));
  EXPECT_TRUE(fs::exists(storage::private_cache_stored_path(document)));
  // The password is not on disk in the clear.
  std::string raw = storage::read_file_nofollow(storage::private_cache_stored_path(document)).value();
  EXPECT_EQ(raw.find("secret-pw"), std::string::npos);
  EXPECT_EQ(load_advanced_settings(document)->route_mode, "global");
}

// One record holds the document and its marks, so a save is old or new as a whole.
TEST_F(StoreTest, StoreWritesTheDocumentAndItsMarksAsOneRecord) {
  Settings s;
  s.route_mode = "global";
  s.mtu = 1500;
  s.lan_password = "secret-pw";
  ASSERT_TRUE(store_advanced_settings(document, s, "rule", /*mark_defaults=*/false));
  EXPECT_EQ(storage::read_private_cache(document).value(),
            R"({"defaultsMarked":false,"policyMode":"rule","settings":)" + write_advanced_settings_json(s) + "}");
  EXPECT_EQ(files(), (std::vector<std::string>{"advanced.enc", "proxy-cache.key"}));
  // Unmarked, 1500 is an old default; the mode counts under the policy it was chosen under.
  EXPECT_EQ(load_advanced_settings(document)->mtu, Settings{}.mtu);
  policy.answer = ModePolicy{"", "rule", true};
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "global");

  ASSERT_TRUE(store_advanced_settings(document, s, "direct", /*mark_defaults=*/true));
  EXPECT_EQ(load_advanced_settings(document).value(), s);
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "rule");
  // A later store that marks nothing (a route-mode change) keeps the mark.
  ASSERT_TRUE(store_advanced_settings(document, s, "rule", /*mark_defaults=*/false));
  EXPECT_EQ(load_advanced_settings(document).value(), s);
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "global");
  EXPECT_EQ(files(), (std::vector<std::string>{"advanced.enc", "proxy-cache.key"}));
}

// A bare document and its two marker files, as earlier versions left them, read as before; the
// first store after them keeps their mark in the record, which counts from then on.
TEST_F(StoreTest, TheDocumentAndMarkersOfAnEarlierVersionAreReadAndTheirMarkKept) {
  EXPECT_EQ(defaults_marker_path(document).filename(), "advanced.defaults-v2");
  EXPECT_EQ(policy_mode_marker_path(document).filename(), "advanced.policy-mode");
  store_text(R"({"routeMode":"global","mtu":1500,"stack":"mixed"})");
  write_plain(defaults_marker_path(document), "1");
  write_plain(policy_mode_marker_path(document), "rule");
  policy.answer = ModePolicy{"", "rule", true};
  auto earlier = load_effective_advanced_settings(gate, paths, policy).value();
  EXPECT_EQ(earlier.route_mode, "global");
  EXPECT_EQ(earlier.mtu, 1500);
  EXPECT_EQ(earlier.stack, "mixed");

  Settings changed = load_advanced_settings(document).value();
  changed.route_mode = "direct";
  ASSERT_TRUE(store_advanced_settings(document, changed, "rule", /*mark_defaults=*/false));
  // The marker files no longer speak for the document.
  fs::remove(defaults_marker_path(document));
  write_plain(policy_mode_marker_path(document), "global");
  auto after = load_effective_advanced_settings(gate, paths, policy).value();
  EXPECT_EQ(after.route_mode, "direct");
  EXPECT_EQ(after.mtu, 1500);
  EXPECT_EQ(after.stack, "mixed");
}

TEST_F(StoreTest, AStoredRecordThatIsNotOneOfOursIsRefused) {
  for (const char* text : {
           R"({"settings":[],"defaultsMarked":true,"policyMode":"rule"})",
           R"({"settings":{"mtu":"9000"},"defaultsMarked":true,"policyMode":"rule"})",
           R"({"settings":{"unknown":1},"defaultsMarked":true,"policyMode":"rule"})",
           R"({"settings":{},"defaultsMarked":"yes","policyMode":"rule"})",
           R"({"settings":{},"defaultsMarked":true,"policyMode":1})",
           R"({"settings":{},"defaultsMarked":true,"policyMode":"rule","extra":0})",
       }) {
    store_text(text);
    EXPECT_EQ(load_error(), kAdvancedFormatInvalidText) << text;
  }
  store_text(R"({"settings":{"mtu":100},"defaultsMarked":true,"policyMode":"rule"})");
  EXPECT_EQ(load_error(), kMtuInvalidText);
  // The marks may be missing: unmarked, no mode chosen.
  store_text(R"({"settings":{"mtu":1500,"routeMode":"global"}})");
  policy.answer = ModePolicy{"", "rule", true};
  auto s = load_effective_advanced_settings(gate, paths, policy).value();
  EXPECT_EQ(s.mtu, Settings{}.mtu);
  EXPECT_EQ(s.route_mode, "rule");
}

// Validation admits documents whose stored text would exceed what a load reads back.
TEST_F(StoreTest, StoreRefusesADocumentTooLargeToLoadAgain) {
  ASSERT_TRUE(store_advanced_settings(document, Settings{}, "rule", true));
  auto listing = files();
  auto before = storage::read_private_cache(document).value();
  Settings big;
  big.rules.assign(kMaxRules, Rule{"keyword", std::string(kMaxKeywordBytes, 'k'), "proxy"});
  ASSERT_TRUE(validate_advanced_settings(big));
  EXPECT_EQ(check_storable(big, "global").error().text, kAdvancedTooLargeText);
  EXPECT_EQ(store_advanced_settings(document, big, "global", true).error().text, kAdvancedTooLargeText);
  EXPECT_EQ(storage::read_private_cache(document).value(), before);
  EXPECT_EQ(files(), listing);
}

TEST(EffectiveRouteMode, MarkerAndPolicyTable) {
  struct Case {
    bool allow;
    const char* default_mode;
    std::optional<std::string> marker;
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {true, "rule", "rule", "global", "global"},
      {true, "rule", "global", "global", "rule"},
      {true, "rule", "rule\n", "global", "rule"},
      {true, "rule", " rule", "global", "rule"},
      {true, "rule", std::nullopt, "global", "rule"},
      {false, "rule", "rule", "global", "rule"},
      {false, "direct", "direct", "direct", "direct"},
      {true, "direct", "direct", "rule", "rule"},
  };
  for (const auto& c : cases) {
    ModePolicy policy{"", c.default_mode, c.allow};
    EXPECT_EQ(effective_route_mode(c.stored, policy, c.marker), c.want)
        << c.allow << " " << c.default_mode << " " << c.marker.value_or("(none)") << " " << c.stored;
  }
}

TEST_F(StoreTest, EffectiveLoadAppliesThePolicyDefaultMode) {
  // Nothing stored: the defaults, with the operator's mode when a policy is loaded.
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "rule");
  policy.answer = ModePolicy{"", "direct", true};
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "direct");

  Settings s;
  s.route_mode = "global";
  ASSERT_TRUE(store_advanced_settings(document, s, "direct", true));
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "global");
  policy.answer = ModePolicy{"", "rule", true};  // the operator changed its default
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "rule");
  policy.answer = ModePolicy{"", "direct", false};  // the operator forbids changes
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "direct");
  policy.answer = base::fail(std::string(kPolicyUnreadableText));
  EXPECT_EQ(load_effective_advanced_settings(gate, paths, policy)->route_mode, "global");
}

TEST_F(StoreTest, EffectiveLoadWaitsForTheGate) {
  std::unique_lock held(gate);
  std::atomic<bool> done{false};
  std::thread loader([&] {
    EXPECT_TRUE(load_effective_advanced_settings(gate, paths, policy).has_value());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  held.unlock();
  loader.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace settings
