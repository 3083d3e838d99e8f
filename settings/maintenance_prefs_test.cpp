#include "settings/maintenance_prefs.h"

#include <gtest/gtest.h>

#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "settings/constants.h"
#include "settings/maintenance_commands.h"
#include "settings/maintenance_store.h"
#include "settings/provider_proxy.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ProxyUrlRule, AcceptsTheFourSchemesAndRefusesEverythingElse) {
  struct Case {
    const char* url;
    bool required;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"", false, ""},
      {"", true, kProxyUrlInvalidText},
      {"not a url", true, kProxyUrlInvalidText},
      {"HTTP://proxy.example:8080", true, ""},
      {"https://proxy.example/", true, ""},
      {"socks5://10.0.0.1:1080", true, ""},
      {"socks5h://192.168.1.1:1080", true, ""},
      {"ftp://proxy.example", true, kProxyUrlUnsupportedText},
      {"socks4://proxy.example:1080", true, kProxyUrlUnsupportedText},
      {"http://user@proxy.example:8080", true, kProxyUrlUnsupportedText},
      {"http://user:pass@proxy.example:8080", true, kProxyUrlUnsupportedText},
      {"http://proxy.example:8080/path", true, kProxyUrlUnsupportedText},
      {"http://proxy.example:8080/?q=1", true, kProxyUrlUnsupportedText},
      {"http://proxy.example:8080/#frag", true, kProxyUrlUnsupportedText},
  };
  for (const Case& c : cases) {
    auto result = validate_proxy_url(c.url, c.required);
    EXPECT_EQ(result ? std::string() : result.error().text, c.error) << c.url;
  }
}

TEST(PreferencesDocument, ReadsStrictlyAndWritesInStoredOrder) {
  const std::string stored =
      R"({"builtinProxy":true,"proxyManaged":false,"providerAvailable":true,"providerVisible":true,)"
      R"("providerName":"HK","customProxies":[{"id":"local:1","name":"a","url":"http://a:1","username":"u",)"
      R"("password":"p"}],"selectedProxyId":"local:1","selectedProviderId":"","autostart":false,)"
      R"("proxyUrl":"http://a:1","proxyUsername":"u","proxyPassword":"p"})";
  auto prefs = parse_preferences(stored);
  ASSERT_TRUE(prefs) << prefs.error().text;
  EXPECT_EQ(write_preferences(*prefs), stored);

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"autostart":false,"builtinProxy":false,"extra":[1,2]})", true},
      {R"({"builtinProxy":false})", false},
      {R"({"autostart":false})", false},
      {R"({"builtinProxy":false,"autostart":false,"autostart":true})", false},
      {R"({"builtinProxy":"no","autostart":false})", false},
      {R"({"builtinProxy":false,"autostart":false,"customProxies":[{"id":"x","name":"n","url":"u","username":""}]})",
       false},
      {R"({"builtinProxy":false,"autostart":false} x)", false},
      {R"({"builtinProxy":false,"autostart":false}  )", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_preferences(c.text).has_value(), c.ok) << c.text;
}

TEST(PreferencesDocument, TheViewNeverCarriesAPassword) {
  Preferences prefs;
  prefs.proxy_url = "http://a:1";
  prefs.proxy_password = "secret-1";
  prefs.custom_proxies.push_back({"local:1", "a", "http://a:1", "u", "secret-2"});
  const std::string text = preferences_view(prefs).dump();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("assword"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("username":"u")"), std::string::npos);
}

TEST(UpstreamProxyRule, InEffectOnlyWhenSwitchedOnWithAnAddress) {
  Preferences prefs;
  prefs.builtin_proxy = true;
  EXPECT_FALSE(upstream_proxy_of(prefs));
  prefs.proxy_url = "socks5://127.0.0.1:1080";
  prefs.proxy_password = "p";
  auto proxy = upstream_proxy_of(prefs);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->url, "socks5://127.0.0.1:1080");
  EXPECT_EQ(proxy->username, "");
  EXPECT_EQ(proxy->password, "");  // no credentials without a user name
  prefs.proxy_username = "u";
  EXPECT_EQ(upstream_proxy_of(prefs)->password, "p");
  prefs.builtin_proxy = false;
  EXPECT_FALSE(upstream_proxy_of(prefs));
}

class PreferencesStoreTest : public ::testing::Test {
 protected:
  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  bool autostart = true;
  MaintenanceStore store{paths, [this]() -> base::Result<bool> { return autostart; }};

  void store_text(const std::string& text) { ASSERT_TRUE(storage::write_private_cache(*store.preferences_path(), text)); }
  std::string stored() { return storage::read_private_cache(*store.preferences_path()).value(); }
};

TEST_F(PreferencesStoreTest, NothingStoredLoadsTheDefaultsWithTheRealStartAtLogin) {
  auto prefs = store.load();
  ASSERT_TRUE(prefs);
  Preferences want;
  want.autostart = true;
  EXPECT_EQ(*prefs, want);
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "tools.enc"));
}

TEST_F(PreferencesStoreTest, TheLegacySingleProxyBecomesACustomProxyWithoutRewritingTheFile) {
  const std::string legacy =
      R"({"builtinProxy":true,"autostart":false,"proxyUrl":"http://old:8080","proxyUsername":"u","proxyPassword":"p"})";
  store_text(legacy);
  auto prefs = store.load();
  ASSERT_TRUE(prefs);
  ASSERT_EQ(prefs->custom_proxies.size(), 1u);
  EXPECT_EQ(prefs->custom_proxies[0], (SavedProxy{"local:legacy", "自定义代理", "http://old:8080", "u", "p"}));
  EXPECT_EQ(prefs->selected_proxy_id, "local:legacy");
  EXPECT_TRUE(prefs->autostart);
  EXPECT_EQ(stored(), legacy);

  // Not migrated with a custom proxy already there, nor while an operator entry is active.
  store_text(R"({"builtinProxy":true,"autostart":false,"proxyUrl":"http://old:8080","customProxies":)"
             R"([{"id":"local:1","name":"a","url":"http://a:1","username":"","password":""}]})");
  EXPECT_EQ(store.load()->custom_proxies.size(), 1u);
  EXPECT_EQ(store.load()->custom_proxies[0].id, "local:1");
  store_text(R"({"builtinProxy":true,"autostart":false,"proxyUrl":"http://old:8080","proxyManaged":true})");
  EXPECT_TRUE(store.load()->custom_proxies.empty());
}

TEST_F(PreferencesStoreTest, LoadFailuresHaveTheirTexts) {
  store_text(R"({"builtinProxy":true,"autostart":false})");
  EXPECT_FALSE(store.load()->builtin_proxy);  // no address: off
  store_text(R"({"builtinProxy":true})");
  EXPECT_EQ(store.load().error().text, kPreferencesFormatText);
  fs::remove(tmp.path() / "data" / "tools.enc");
  fs::create_directory(tmp.path() / "data" / "tools.enc");
  EXPECT_EQ(store.load().error().text, kPreferencesUnreadableText);
  fs::remove(tmp.path() / "data" / "tools.enc");
  MaintenanceStore broken{paths, []() -> base::Result<bool> { return base::fail("autostart unreadable"); }};
  EXPECT_EQ(broken.load().error().text, "autostart unreadable");
}

ProviderProxy item(json id, std::string name, std::string url, bool visible = true, bool enabled = true) {
  ProviderProxy p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.url = std::move(url);
  p.visible = visible;
  p.enabled = enabled;
  return p;
}

TEST(ProviderDocument, UsableEntriesAndTheirIds) {
  ProviderProxy doc;
  doc.visible = false;
  doc.proxies = {item(1, "a", "http://1.2.3.4:80"), item(2, "b", "http://1.2.3.5:80"), item(3, "c", "socks5://x:1")};
  EXPECT_TRUE(provider_proxy_entries(doc).empty());

  doc.visible = true;
  doc.url = "http://doc:1";
  doc.enabled = true;
  doc.proxies = {item(1, "", "")};
  EXPECT_TRUE(provider_proxy_entries(doc).empty());  // the document's own address is not consulted

  doc.proxies = {item(7, "x", "http://a:1", false), item(8, "y", "http://a:1", true, false),
                 item("9", "z", "http://a:1"), item(json::array({1}), "w", "http://b:1"),
                 item(nullptr, "bad", "http://user:pw@c:1"), item(true, "bad2", "ftp://d")};
  auto entries = provider_proxy_entries(doc);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(provider_proxy_entry_id(entries[0]), "provider:9");
  EXPECT_EQ(provider_proxy_entry_id(entries[1]), "provider:[1]");
  EXPECT_EQ(provider_proxy_entry_id(item(9, "", "")), "provider:9");
  EXPECT_EQ(provider_proxy_entry_id(item(nullptr, "", "")), "provider:null");
  EXPECT_EQ(provider_proxy_entry_id(item(false, "", "")), "provider:false");

  ProviderProxy single = item("self", "", "socks5://s:1080");
  auto own = provider_proxy_entries(single);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(provider_proxy_entry_id(own[0]), "provider:self");

  const std::string text = write_provider_proxy(doc);
  auto back = parse_provider_proxy_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_provider_proxy(*back), text);
  EXPECT_FALSE(parse_provider_proxy_text(R"({"name":"a","name":"b"})"));
  EXPECT_FALSE(parse_provider_proxy_text(R"({"visible":"yes"})"));
  EXPECT_TRUE(parse_provider_proxy_text(R"({"other":1})"));
}

TEST(ProviderDocument, ApplyingADocument) {
  ProviderProxy doc;
  doc.visible = true;
  doc.proxies = {item(1, "", "http://10.0.0.1:80", true, true), item(2, "two", "socks5://10.0.0.2:1080")};
  doc.proxies[1].username = "pu";
  doc.proxies[1].password = "pp";

  // Nothing chosen yet and an operator entry wanted: the first usable one becomes active.
  Preferences managed;
  managed.proxy_managed = true;
  managed.builtin_proxy = true;
  select_provider_proxy(managed, doc);
  EXPECT_TRUE(managed.provider_available);
  EXPECT_TRUE(managed.provider_visible);
  EXPECT_EQ(managed.provider_name, "");  // an unnamed entry keeps its empty name here
  EXPECT_EQ(managed.selected_provider_id, "provider:1");
  EXPECT_EQ(managed.proxy_url, "http://10.0.0.1:80");

  // The chosen entry is gone from the next document: off, and the active fields cleared.
  managed.selected_provider_id = "provider:9";
  managed.proxy_username = "x";
  select_provider_proxy(managed, doc);
  EXPECT_FALSE(managed.builtin_proxy);
  EXPECT_FALSE(managed.proxy_managed);
  EXPECT_EQ(managed.selected_provider_id, "");
  EXPECT_EQ(managed.proxy_url, "");
  EXPECT_EQ(managed.proxy_username, "");

  // A custom proxy active: only the provider fields change.
  Preferences custom;
  custom.builtin_proxy = true;
  custom.selected_proxy_id = "local:1";
  custom.selected_provider_id = "provider:2";
  custom.proxy_url = "http://mine:1";
  select_provider_proxy(custom, doc);
  EXPECT_EQ(custom.provider_name, "two");
  EXPECT_EQ(custom.proxy_url, "http://mine:1");
  EXPECT_TRUE(custom.builtin_proxy);
  ProviderProxy hidden = doc;
  hidden.visible = false;
  select_provider_proxy(custom, hidden);
  EXPECT_FALSE(custom.provider_visible);
  EXPECT_FALSE(custom.provider_available);
  EXPECT_EQ(custom.provider_name, "");
  EXPECT_EQ(custom.selected_provider_id, "provider:2");
}

// An operator item whose address breaks the proxy URL rule is never made the active proxy.
TEST(ProviderDocument, AnItemWithABadAddressNeverBecomesActive) {
  ProviderProxy doc;
  doc.visible = true;
  doc.proxies = {item(1, "bad", "http://u:p@evil:1/path")};
  Preferences prefs;
  prefs.proxy_managed = true;
  prefs.builtin_proxy = true;
  select_provider_proxy(prefs, doc);
  EXPECT_FALSE(prefs.builtin_proxy);
  EXPECT_EQ(prefs.proxy_url, "");
  EXPECT_FALSE(prefs.provider_available);
  EXPECT_TRUE(combined_proxy_list(prefs, doc).empty());
}

TEST(ProxyEntryView, MaskedHostsAndProtocols) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"http://203.0.113.45:8080", "203.***.***.45"},
      {"socks5://198.51.100.7:1080", "198.***.***.7"},
      {"http://abcde:80", "a***e"},
      {"http://proxy.example.com:80", "pro***com"},
      {"http://[2001:db8::1]:8080", "2001:***:1"},
      {"socks5://[2001:db8::1]:1080", "2001:***:1"},
      {"http://a:1", "a***a"},
      {"::not a url", "***"},
  };
  for (const Case& c : cases) EXPECT_EQ(masked_proxy_host(c.url), c.masked) << c.url;

  Preferences prefs;
  prefs.proxy_managed = true;
  prefs.selected_provider_id = "provider:1";
  prefs.selected_proxy_id = "local:1";
  const auto managed = proxy_entry_view({"provider:1", "op", "https://203.0.113.45:443", "u", "p", true}, prefs);
  EXPECT_EQ(managed.dump(),
            R"({"displayAddress":"203.***.***.45","protocol":"HTTPS","id":"provider:1","name":"op","url":"",)"
            R"("username":"","passwordSet":false,"managed":true,"selected":true})");
  const auto own = proxy_entry_view({"local:1", "me", "socks5h://h:1", "u", "p", false}, prefs);
  EXPECT_EQ(own.dump(),
            R"({"displayAddress":"socks5h://h:1","protocol":"SOCKS5","id":"local:1","name":"me","url":"socks5h://h:1",)"
            R"("username":"u","passwordSet":true,"managed":false,"selected":false})");
}

}  // namespace
}  // namespace settings
