/*
 * Checks the parsing, comparison, and registry code of the proxy settings against expected values
 * and exact error texts. The parser and comparison cases are pure calls on literals. The registry
 * cases go through a FakeRegistry that the test fills with put, hands to the read or write
 * function, and then inspects, so the machine's own settings stay out of it. Failures are provoked
 * through the fake's switches and hook, which must be set before the call under test. Error texts
 * are compared literally, so a reworded message has to be changed here too.
 */
#include "network/proxy_settings.h"

#include <gtest/gtest.h>

#include "platform/fakes/registry_fake.h"

namespace network {
namespace {

using platform::FakeRegistry;
using platform::RegValue;

// The accepted rows show what is stripped: "  https = [::1]:18888/  " loses the protocol name, the
// blanks, the brackets and one trailing slash, and its loopback address becomes 127.0.0.1. User
// information before the @ goes too. A path or query after the port rejects the entry. One plus
// sign before the port passes, two do not, and 65536 is one more than 16 bits hold.
TEST(ProxyServerParse, EntriesByTable) {
  struct Case {
    const char* entry;
    std::optional<ProxyEndpoint> want;
  };
  const Case cases[] = {
      {"http=LocalHost:18888", ProxyEndpoint{"127.0.0.1", 18888}},
      {"  https = [::1]:18888/  ", ProxyEndpoint{"127.0.0.1", 18888}},
      {"socks=127.0.0.1:0", std::nullopt},
      {"corp.example:8080", ProxyEndpoint{"corp.example", 8080}},
      {"http=http://user:pw@Proxy.Example:3128", ProxyEndpoint{"proxy.example", 3128}},
      {"http=proxy.example:3128/path", std::nullopt},
      {"http=proxy.example:3128?x", std::nullopt},
      {"=proxy.example:3128", std::nullopt},
      {"http=proxy.example:+3128", ProxyEndpoint{"proxy.example", 3128}},
      {"http=proxy.example:++3128", std::nullopt},
      {"http=proxy.example:-3128", std::nullopt},
      {"http=proxy.example:+", std::nullopt},
      {"http=proxy.example:65536", std::nullopt},
      {"http=proxy.example:", std::nullopt},
      {"http=proxy.example", std::nullopt},
      {"http=:8080", std::nullopt},
      {"[fe80::1]:8080", ProxyEndpoint{"fe80::1", 8080}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_server_entry(c.entry), c.want) << c.entry;
}

// Three entries give two endpoints: port 0 drops the last one, and the first two stay although
// they are equal once both loopback spellings are folded. An absent text gives no list, while an
// empty text gives a list without elements.
TEST(ProxyServerParse, ListKeepsOrderAndDropsBadEntries) {
  auto list = parse_proxy_server_list(std::string("http=LocalHost:18888; https = [::1]:18888/ ;socks=127.0.0.1:0"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<ProxyEndpoint>{{"127.0.0.1", 18888}, {"127.0.0.1", 18888}}));
  EXPECT_FALSE(parse_proxy_server_list(std::nullopt));
  ASSERT_TRUE(parse_proxy_server_list(std::string()));
  EXPECT_TRUE(parse_proxy_server_list(std::string())->empty());
}

TEST(ProxyComparisons, BypassOnlyMattersToSnapshotEq) {
  Snapshot a{1u, "a:1", "<local>", std::nullopt};
  Snapshot b{1u, "a:1", "*.corp", std::nullopt};
  EXPECT_TRUE(proxy_state_eq(a, b));
  EXPECT_FALSE(snapshot_eq(a, b));
  // An empty text and a missing value must not compare equal, because writing the first stores a
  // value and writing the second deletes it.
  Snapshot empty_server{1u, "", "<local>", std::nullopt};
  Snapshot no_server{1u, std::nullopt, "<local>", std::nullopt};
  EXPECT_FALSE(proxy_state_eq(empty_server, no_server));
}

TEST(ProxyComparisons, SharesEndpointNeedsTheFirstEnabled) {
  Snapshot target = client_proxy_target(Snapshot{});
  // A missing ProxyEnable counts as disabled just like 0, even though the endpoint matches the
  // target.
  for (auto enabled : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0u}})
    EXPECT_FALSE(shares_proxy_endpoint(Snapshot{enabled, "127.0.0.1:18888", {}, {}}, target));
  EXPECT_TRUE(shares_proxy_endpoint(Snapshot{1u, "localhost:18888", {}, {}}, target));
  // Any nonzero number means enabled, here 7. The first entry, corp:80, matches nothing, so the
  // search has to go on to the second, where [::1] equals 127.0.0.1.
  EXPECT_TRUE(shares_proxy_endpoint(Snapshot{7u, "http=corp:80;socks=[::1]:18888", {}, {}}, target));
  EXPECT_FALSE(shares_proxy_endpoint(Snapshot{1u, "127.0.0.1:18889", {}, {}}, target));
  // Only the first state must be enabled.
  EXPECT_TRUE(shares_proxy_endpoint(Snapshot{1u, "127.0.0.1:18888", {}, {}}, Snapshot{0u, "127.0.0.1:18888", {}, {}}));
  // Enabled without a server text has no endpoint to share.
  EXPECT_FALSE(shares_proxy_endpoint(Snapshot{1u, std::nullopt, {}, {}}, target));
}

// The starting state is disabled and has a script, so the result shows the 0 turning into 1 and
// the script disappearing while the bypass text passes through unchanged.
TEST(ProxyTarget, NamesTheLocalPortKeepsBypassDropsPac) {
  auto t = client_proxy_target(Snapshot{0u, "corp:80", "<local>", "http://wpad/x.pac"});
  EXPECT_EQ(t, (Snapshot{1u, "http=127.0.0.1:18888;https=127.0.0.1:18888;socks=127.0.0.1:18888", "<local>",
                         std::nullopt}));
}

TEST(RegistryRead, AbsentValuesAndTypes) {
  FakeRegistry reg;
  // A key without any of the four values is a successful read with four absent fields, not an
  // error.
  auto s = read_registry_proxy_state(reg);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*s, Snapshot{});

  // These types are accepted besides the plain ones: a big-endian number decodes to 1, an
  // expandable string reads as text, and a multi-string is joined with line feeds. The empty
  // script address must come back as a present, empty text.
  reg.put("ProxyEnable", RegValue::dword_big_endian(1));
  reg.put("ProxyServer", RegValue::sz("corp:80", platform::reg::kExpandSz));
  reg.put("ProxyOverride", RegValue::multi_sz({"<local>", "*.corp"}));
  reg.put("AutoConfigURL", RegValue::sz(""));
  s = read_registry_proxy_state(reg);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*s, (Snapshot{1u, "corp:80", "<local>\n*.corp", ""}));
}

TEST(RegistryRead, RefusesWrongTypesAndAMissingKey) {
  struct Case {
    const char* name;
    RegValue value;
  };
  // The type and the size both count: a 64-bit number is refused although its value is 1, and so
  // is a 32-bit one with only three bytes.
  const Case cases[] = {
      {"ProxyEnable", RegValue::qword(1)},
      {"ProxyEnable", RegValue{platform::reg::kDword, {1, 0, 0}}},
      {"ProxyServer", RegValue::dword(1)},
      {"AutoConfigURL", RegValue{platform::reg::kBinary, {0x41, 0}}},
  };
  for (const auto& c : cases) {
    // A new registry for each row keeps an earlier bad value from causing the failure that is
    // being checked.
    FakeRegistry reg;
    reg.put(c.name, c.value);
    auto s = read_registry_proxy_state(reg);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text, std::string("无法读取系统代理设置 ") + c.name);
  }
  // When the key itself cannot be opened, the text names no value, unlike the failures above.
  FakeRegistry reg;
  reg.fail_open = true;
  EXPECT_EQ(read_registry_proxy_state(reg).error().text, "无法访问当前用户的系统代理设置");
}

TEST(RegistryWrite, WritesTargetNotifiesAndLeavesBypassAlone) {
  FakeRegistry reg;
  reg.put("ProxyOverride", RegValue::sz("<local>"));
  // The bypass text in the target differs from the stored one on purpose: the write must still
  // succeed, which shows that the check after writing ignores that field.
  Snapshot target{1u, "http=127.0.0.1:18888", "something else", std::nullopt};
  ASSERT_TRUE(write_registry_proxy_state(reg, target));
  EXPECT_EQ(*reg.get_value(platform::Hive::kCurrentUser, platform::kInternetSettingsKey, "ProxyEnable"),
            RegValue::dword(1));
  EXPECT_EQ(*reg.get_value(platform::Hive::kCurrentUser, platform::kInternetSettingsKey, "ProxyOverride"),
            RegValue::sz("<local>"));
  EXPECT_FALSE(*reg.get_value(platform::Hive::kCurrentUser, platform::kInternetSettingsKey, "AutoConfigURL"));
  EXPECT_EQ(reg.notification_count(platform::reg::kOptionSettingsChanged), 1u);
  EXPECT_EQ(reg.notification_count(platform::reg::kOptionRefresh), 1u);

  // Absent fields delete their values.
  reg.put("AutoConfigURL", RegValue::sz("http://wpad/x.pac"));
  // Writing an empty snapshot removes server, script and enable; the bypass value put in earlier
  // is the only one left.
  ASSERT_TRUE(write_registry_proxy_state(reg, Snapshot{}));
  auto s = read_registry_proxy_state(reg);
  EXPECT_EQ(*s, (Snapshot{std::nullopt, std::nullopt, "<local>", std::nullopt}));
}

TEST(RegistryWrite, ForeignChangeBeforeReadBackAndWriteFailures) {
  FakeRegistry reg;
  // The hook stands for another program that changes the server between the write and the
  // read-back, so the writes themselves succeed and only the final comparison fails.
  reg.on_after_write = [](FakeRegistry& r) { r.put("ProxyServer", RegValue::sz("other:1")); };
  auto w = write_registry_proxy_state(reg, client_proxy_target(Snapshot{}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "系统代理未达到预期状态，已保留恢复记录");

  // One value is made unwritable per round, and the error has to end with that value's name.
  for (const char* name : {"ProxyServer", "AutoConfigURL", "ProxyEnable"}) {
    FakeRegistry failing;
    failing.fail_writes_of = name;
    auto f = write_registry_proxy_state(failing, client_proxy_target(Snapshot{}));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, std::string("无法写入系统代理设置 ") + name);
  }
}

}  // namespace
}  // namespace network
