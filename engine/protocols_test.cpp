/*
 * Checks the embedded protocol catalogue, the id reader that runs over such text, and the engine
 * answers built per id. The tests are tied together by literals: the ordered id list, the count 33
 * and the position of single entries. Adding, removing or moving a template therefore means
 * touching several of them.
 */
#include "engine/protocols.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace engine {
namespace {

TEST(ProtocolCatalogue, ListsTheThirtyThreeIdsInCatalogueOrder) {
  auto ids = protocol_catalogue_ids();
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_THAT(*ids, ::testing::ElementsAre(
                        "anytls", "awg", "easytier", "http", "https", "hysteria", "hysteria2",
                        "masque", "mieru", "naive", "openconnect", "openvpn", "vexpath",
                        "gost-relay", "shadowquic", "ss", "ss-shadowtls", "ssr", "snell", "socks4",
                        "socks4a", "socks5", "socks5-tls", "ssh", "sudoku", "tailscale", "trojan",
                        "trusttunnel", "tuic", "vless", "vmess", "wireguard", "zerotier"));
}

TEST(ProtocolCatalogue, EveryTemplateHasTheFiveKeysInOrderAndIsHandledByPelk) {
  // ordered_json keeps keys as written. Plain json would sort them: the five-key check would then
  // pass for any order, and the awg parameters and the pretty-printed text would no longer match.
  auto doc = nlohmann::ordered_json::parse(protocol_catalogue_text());
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 33u);
  for (const auto& entry : doc) {
    std::vector<std::string> keys;
    for (const auto& item : entry.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "note", "parameters", "pelk")) << entry.dump();
    EXPECT_EQ(entry["pelk"], true);
    EXPECT_TRUE(entry["parameters"].is_object());
    const std::string note = entry["note"];
    if (entry["id"] == "snell") {
      EXPECT_EQ(note, "由 pelk 统一内核处理；支持 v1–v4 和 v6，暂不支持 v5");
    } else {
      EXPECT_EQ(note, "由 pelk 统一内核处理");
    }
  }
  // The embedded text is exactly the document pretty-printed with two-space indentation.
  EXPECT_EQ(base::json::dump_pretty(doc), protocol_catalogue_text());
  // Templates keep their parameters in display order, not sorted.
  std::vector<std::string> awg;
  // Index 1 relies on the catalogue order that the first test pins. Sorting would move
  // amnezia-wg-option to the front, so its last place proves the order is kept.
  for (const auto& item : doc[1]["parameters"].items()) awg.push_back(item.key());
  EXPECT_THAT(awg, ::testing::ElementsAre("ip", "private-key", "public-key", "amnezia-wg-option"));
}

TEST(ProtocolCatalogue, ReadsIdsOnlyAndRefusesATemplateWithoutOne) {
  // An entry may be an object, whose id is taken and other keys skipped, or an array, whose first
  // element is the id: ["b"] gives b.
  auto ids = read_protocol_catalogue_ids(R"([{"id":"a","extra":1},["b"]])");
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_THAT(*ids, ::testing::ElementsAre("a", "b"));

  auto missing = read_protocol_catalogue_ids(R"([{"id":"a"},{"name":"b"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `id`");

  EXPECT_FALSE(read_protocol_catalogue_ids(R"({"id":"a"})"));
  // A repeated id key is an error, where a plain JSON parse would keep just one of the two values.
  EXPECT_FALSE(read_protocol_catalogue_ids(R"([{"id":"a","id":"b"}])"));
}

TEST(ProtocolEngines, AnswersOneEntryPerIdWithOnlySnellConditional) {
  auto engines = protocol_engines();
  ASSERT_TRUE(engines) << engines.error().text;
  ASSERT_EQ(engines->size(), 33u);
  // Comparing dumped text also fixes the key order: sorted keys would put conditional first.
  EXPECT_EQ((*engines)[0].dump(), R"({"id":"anytls","engine":"pelk","conditional":false})");
  EXPECT_EQ(engines->back().dump(), R"({"id":"zerotier","engine":"pelk","conditional":false})");
  std::vector<std::string> conditional;
  for (const auto& entry : *engines) {
    EXPECT_EQ(entry["engine"], "pelk");
    if (entry["conditional"] == true) conditional.push_back(entry["id"]);
  }
  EXPECT_THAT(conditional, ::testing::ElementsAre("snell"));
}

}  // namespace
}  // namespace engine
