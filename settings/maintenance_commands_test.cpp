#include "settings/maintenance_commands.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "settings/constants.h"

namespace settings {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MaintenanceCommandsTest : public ::testing::Test {
 protected:
  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  bool autostart = false;
  std::optional<std::string> autostart_failure;
  MaintenanceStore store{paths, [this]() -> base::Result<bool> { return autostart; }};
  base::FakeClock clock;
  MaintenanceCommands commands{store,
                               AutostartSwitch{[this](bool on) -> base::Status {
                                 if (autostart_failure) return base::fail(*autostart_failure);
                                 autostart = on;
                                 return {};
                               }},
                               clock};

  json ok(base::Result<View> result) {
    EXPECT_TRUE(result) << result.error().text;
    return result ? json::parse(result->dump()) : json();
  }
  std::string error(base::Result<View> result) { return result ? "answered " + result->dump() : result.error().text; }
  std::string add(const std::string& name, const std::string& url, const std::string& user = "",
                  const std::string& password = "") {
    clock.advance(1s);
    auto view = ok(commands.proxy_entry_save(std::nullopt, name, url, user, password));
    return view["customProxies"].back()["id"].get<std::string>();
  }
  void store_provider(const std::string& text) {
    ASSERT_TRUE(storage::write_private_cache(*store.provider_path(), text));
  }
};

TEST_F(MaintenanceCommandsTest, StatusNeverShowsAPassword) {
  add("mine", "http://10.0.0.1:8080", "user", "secret-pass");
  ok(commands.proxy_toggle(true));
  const std::string text = commands.status()->dump();
  EXPECT_EQ(text.find("secret-pass"), std::string::npos) << text;
  EXPECT_EQ(text.find("assword"), std::string::npos) << text;
  const json entries = ok(commands.proxy_entries());
  EXPECT_EQ(entries[0]["passwordSet"], true);
  EXPECT_EQ(entries.dump().find("secret-pass"), std::string::npos);
  EXPECT_EQ(store.load()->proxy_password, "secret-pass");
}

TEST_F(MaintenanceCommandsTest, SwitchesAndTheirChecks) {
  // builtinProxy is stored as asked but shown off without an address.
  EXPECT_EQ(ok(commands.set("builtinProxy", true))["builtinProxy"], false);
  EXPECT_TRUE(store.begin().load().has_value());
  EXPECT_EQ(ok(commands.proxy_state()), json({{"configured", false}, {"enabled", false}}));
  EXPECT_EQ(error(commands.set("other", true)), kUnsupportedToolSettingText);
  EXPECT_EQ(error(commands.proxy_toggle(true)), kProxyUrlInvalidText);
  EXPECT_EQ(ok(commands.proxy_toggle(false))["builtinProxy"], false);

  EXPECT_EQ(ok(commands.set("autostart", true))["autostart"], true);
  EXPECT_TRUE(autostart);
  autostart_failure = "start-at-login unavailable";
  EXPECT_EQ(error(commands.set("autostart", false)), "start-at-login unavailable");

  EXPECT_EQ(error(commands.proxy_save(true, "  ", "", "")), kProxyUrlInvalidText);
  EXPECT_EQ(error(commands.proxy_save(true, "http://a:1", std::string(257, 'u'), "")), kProxyCredentialsTooLongText);
  const json saved = ok(commands.proxy_save(true, " http://a:1 ", "u", "p"));
  EXPECT_EQ(saved["proxyUrl"], "http://a:1");
  EXPECT_EQ(saved["builtinProxy"], true);
  EXPECT_EQ(ok(commands.proxy_state()), json({{"configured", true}, {"enabled", true}}));
  EXPECT_EQ(ok(commands.proxy_save(false, "", "", ""))["proxyUrl"], "");
}

TEST_F(MaintenanceCommandsTest, AddingEditingAndRemovingOwnProxies) {
  // The first proxy becomes the active one without switching the upstream proxy on.
  const std::string first = add("first", " http://10.0.0.1:8080 ", "user", "pw");
  Preferences prefs = *store.load();
  EXPECT_EQ(first, "local:" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   clock.system_now().time_since_epoch())
                                                   .count()));
  EXPECT_EQ(prefs.selected_proxy_id, first);
  EXPECT_EQ(prefs.proxy_url, "http://10.0.0.1:8080");
  EXPECT_FALSE(prefs.builtin_proxy);
  const std::string second = add("second", "socks5://10.0.0.2:1080");
  EXPECT_EQ(store.load()->proxy_url, "http://10.0.0.1:8080");

  // An empty password keeps the stored one only for the same address and user name.
  ok(commands.proxy_entry_save(first, "first", "http://10.0.0.1:8080", "user", ""));
  EXPECT_EQ(store.load()->custom_proxies[0].password, "pw");
  EXPECT_EQ(store.load()->proxy_password, "pw");
  ok(commands.proxy_entry_save(first, "first", "http://10.0.0.1:8080", "other", ""));
  EXPECT_EQ(store.load()->custom_proxies[0].password, "");
  EXPECT_EQ(store.load()->proxy_username, "other");  // the active copy follows the edit

  EXPECT_EQ(error(commands.proxy_entry_save("local:404", "x", "http://a:1", "", "")), kProxyMissingText);
  EXPECT_EQ(error(commands.proxy_entry_save(std::nullopt, "  ", "http://a:1", "", "")), kProxyEntryInvalidText);
  EXPECT_EQ(error(commands.proxy_entry_save(std::nullopt, std::string(121, 'n'), "http://a:1", "", "")),
            kProxyEntryInvalidText);
  EXPECT_EQ(error(commands.proxy_entry_save(std::nullopt, "n", "http://a:1/x", "", "")), kProxyUrlUnsupportedText);

  // Removing another proxy leaves the active one; removing the active one switches it off.
  ok(commands.proxy_toggle(true));
  EXPECT_EQ(ok(commands.proxy_entry_remove(second))["builtinProxy"], true);
  const json off = ok(commands.proxy_entry_remove(first));
  EXPECT_EQ(off["builtinProxy"], false);
  EXPECT_EQ(off["proxyUrl"], "");
  EXPECT_EQ(off["selectedProxyId"], "");
  EXPECT_EQ(error(commands.proxy_entry_remove(first)), kProxyRemoveOwnOnlyText);
}

TEST_F(MaintenanceCommandsTest, AtMostOneHundredProxies) {
  Preferences prefs = *store.load();
  for (int i = 0; i < 100; ++i)
    prefs.custom_proxies.push_back({"local:" + std::to_string(i), "p", "http://a:1", "", ""});
  ASSERT_TRUE(store.begin().save(prefs));
  EXPECT_EQ(error(commands.proxy_entry_save(std::nullopt, "x", "http://b:1", "", "")), kTooManyProxiesText);
  EXPECT_EQ(ok(commands.proxy_entry_save("local:57", "x", "http://b:1", "", ""))["customProxies"][57]["url"],
            "http://b:1");
}

TEST_F(MaintenanceCommandsTest, ChoosingBetweenOwnAndOperatorProxies) {
  const std::string mine = add("mine", "http://10.0.0.1:8080");
  store_provider(R"({"id":0,"visible":true,"enabled":true,"url":"http://op:1","proxies":[)"
                 R"({"id":5,"name":"","visible":true,"enabled":true,"url":"socks5://[2001:db8::7]:1080",)"
                 R"("username":"ou","password":"op"}]})");
  json entries = ok(commands.proxy_entries());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["id"], "provider:5");
  EXPECT_EQ(entries[1]["name"], "机场提供的代理");
  EXPECT_EQ(entries[1]["displayAddress"], "2001:***:7");
  EXPECT_EQ(entries[1]["username"], "");
  EXPECT_EQ(entries[0]["selected"], true);

  const json chosen = ok(commands.proxy_entry_select("provider:5"));
  EXPECT_EQ(chosen["proxyManaged"], true);
  EXPECT_EQ(chosen["selectedProviderId"], "provider:5");
  EXPECT_EQ(chosen["selectedProxyId"], mine);
  EXPECT_EQ(store.load()->proxy_password, "op");
  entries = ok(commands.proxy_entries());
  EXPECT_EQ(entries[0]["selected"], false);
  EXPECT_EQ(entries[1]["selected"], true);
  EXPECT_EQ(error(commands.proxy_entry_remove("provider:5")), kProxyRemoveOwnOnlyText);

  ok(commands.proxy_entry_select(mine));
  EXPECT_EQ(ok(commands.proxy_entries())[0]["selected"], true);
  EXPECT_EQ(error(commands.proxy_entry_select("provider:6")), kProxyGoneText);

  // The operator switch: the document must be on and carry a valid address of its own.
  const json on = ok(commands.proxy_select(true));
  EXPECT_EQ(on["builtinProxy"], true);
  EXPECT_EQ(on["proxyManaged"], true);
  EXPECT_EQ(on["proxyUrl"], "socks5://[2001:db8::7]:1080");
  EXPECT_EQ(ok(commands.proxy_select(false))["builtinProxy"], false);
  store_provider(R"({"visible":true,"enabled":false,"url":"http://op:1"})");
  EXPECT_EQ(error(commands.proxy_select(true)), kProviderDisabledText);
  store_provider(R"({"visible":true,"enabled":true,"url":""})");
  EXPECT_EQ(error(commands.proxy_select(true)), kProxyUrlInvalidText);
  store_provider(R"({"visible":1})");
  EXPECT_EQ(error(commands.proxy_select(true)), kProviderInvalidText);
  EXPECT_EQ(ok(commands.proxy_entries()).size(), 1u);  // the list ignores a broken document
  std::filesystem::remove(*store.provider_path());
  std::filesystem::remove(store.provider_path()->replace_extension("enc"));
  EXPECT_EQ(error(commands.proxy_select(true)), kProviderMissingText);
}

TEST_F(MaintenanceCommandsTest, ACommandThatFailsSavesNothing) {
  add("mine", "http://10.0.0.1:8080");
  const std::string before = storage::read_private_cache(*store.preferences_path()).value();
  EXPECT_FALSE(commands.proxy_entry_save("local:nope", "x", "http://a:1", "", ""));
  EXPECT_FALSE(commands.proxy_entry_remove("local:nope"));
  EXPECT_FALSE(commands.proxy_entry_select("local:nope"));
  EXPECT_EQ(storage::read_private_cache(*store.preferences_path()).value(), before);
}

}  // namespace
}  // namespace settings
