#include "lines/node.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lines {
namespace {

Node make(std::string protocol, std::string server = "a.example.com", std::uint16_t port = 443,
          Json parameters = Json::object(), std::string name = "香港 01") {
  return Node{std::move(name), std::move(protocol), std::move(server), port, std::move(parameters)};
}

std::string error_of(const Node& node) {
  auto built = build_line_config(node);
  return built ? std::string("ok") : built.error().text;
}

Json proxy_of(const Node& node) {
  auto built = build_line_config(node);
  EXPECT_TRUE(built) << built.error().text;
  if (!built) return Json();
  return Json::parse(built->text)["proxies"][0];
}

constexpr const char* kUuid = "8892c689-7e28-48d4-8228-4a0a1eb3a32f";

TEST(ReadNode, RequiresFourFieldsAndDefaultsParameters) {
  struct Case {
    const char* text;
    const char* want;  // "ok" or the error
  };
  const Case cases[] = {
      {R"({"name":"a","protocol":"ss","server":"s","port":1})", "ok"},
      {R"({"name":"a","protocol":"ss","server":"s","port":0,"colour":"red"})", "ok"},
      {R"(["a","ss","s",8388])", "ok"},
      {R"({"name":"a","protocol":"ss","server":"s"})", "missing field `port`"},
      {R"({"name":"a","protocol":"ss","port":1})", "missing field `server`"},
      {R"({"name":"a","protocol":"ss","server":"s","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","protocol":"ss","server":"s","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","protocol":"ss","server":"s","port":443.0})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"name":null,"protocol":"ss","server":"s","port":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","protocol":"ss","server":"s","port":1,"parameters":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"a","protocol":"ss","server":"s","port":1,"name":"b"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = base::json::read_text(c.text, read_node);
    EXPECT_EQ(node ? std::string("ok") : node.error().text, c.want);
  }
  auto node = base::json::read_text(R"({"port":8388,"server":"s","protocol":"ss","name":"a"})", read_node);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->parameters.is_object() && node->parameters.empty());
}

TEST(WriteNode, WritesDeclaredOrderWithSortedParameters) {
  Node node = make("ss", "s", 8388, Json::parse(R"({"password":"p","cipher":"aes-128-gcm"})"));
  EXPECT_EQ(base::json::dump(write_node(node)),
            R"({"name":"香港 01","protocol":"ss","server":"s","port":8388,)"
            R"("parameters":{"cipher":"aes-128-gcm","password":"p"}})");
  EXPECT_EQ(base::json::dump(write_line_summary({"12", "香港 01", "ss"})),
            R"({"id":"12","name":"香港 01","protocol":"ss","engine":"pelk"})");
}

TEST(BuildLineConfig, LineFieldChecks) {
  const std::string kFields = "请填写线路名称、服务器地址及有效端口";
  const std::string kControl = "线路名称或服务器地址含控制字符";
  struct Case {
    Node node;
    std::string want;
  };
  const Case cases[] = {
      {make("tailscale", "", 41641), "ok"},
      {make("tailscale", "", 0), kFields},
      {make("ss", "  ", 8388), kFields},
      {make("ss", "s", 0), kFields},
      {make("ss", "s", 1, {}, " \u3000 "), kFields},
      {make("ss", "s", 1, {}, std::string(100, 'n')), "ok"},
      {make("ss", "s", 1, {}, std::string(101, 'n')), kFields},
      {make("ss", std::string(253, 's'), 1), "ok"},
      {make("ss", std::string(254, 's'), 1), kFields},
      {make("zerotier", std::string(254, 's'), 1), kFields},
      // Control characters and NUL would reach the kernel's configuration as they stand; the
      // refusal says so rather than asking for fields that are there.
      {make("ss", "s", 1, {}, std::string("hk\0 01", 6)), kControl},
      {make("ss", "s", 1, {}, "hk\n01"), kControl},
      {make("ss", "s", 1, {}, "hk\u008501"), kControl},
      {make("ss", std::string("a.example\0.evil", 16), 1), kControl},
      {make("ss", "a.example\r\n", 1), kControl},
      {make("ss", "a.\x7f" "example", 1), kControl},
      {make("zerotier", "\t", 1), kControl},
      {make("ss", "a.example", 1, {}, "香港 01 ★"), "ok"},
      {make("VLESS"), "不支持或尚未核验的协议"},
      {make("vless"), "ok"},
      {make("ss", "s", 1, Json{{"server_port", 1}}), "扩展参数不能覆盖 server_port"},
      {make("ss", "s", 1, Json{{"tag", "x"}, {"type", "x"}}), "扩展参数不能覆盖 type"},
      {make("ss", "s", 1, Json{{"dialer-proxy", "other"}}), "独立线路暂不支持引用其他代理"},
      {make("ss", "s", 1, Json{{"detour", "other"}}), "独立线路暂不支持引用其他代理"},
      {make("awg", "s", 1, Json{{"private-key", "x"}}), "扩展参数不能引用本机文件或程序：private-key"},
      {make("awg", "s", 1), "AWG 需要 amnezia-wg-option 参数"},
      {make("naive", "s", 1, Json{{"tls", true}}), "Naive TLS 参数无效"},
      {make("naive", "s", 1), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.protocol + " " + c.node.name.substr(0, 8));
    EXPECT_EQ(error_of(c.node), c.want);
  }
}

TEST(BuildLineConfig, SnellVersions) {
  struct Case {
    Json version;
    std::string want;
  };
  const Case cases[] = {
      {1, "ok"},
      {4, "ok"},
      {6, "ok"},
      {0, "pelk 尚不支持此 Snell 版本"},
      {5, "pelk 尚不支持此 Snell 版本"},
      {7, "pelk 尚不支持此 Snell 版本"},
      {-1, "Snell version 必须为整数"},
      {"4", "Snell version 必须为整数"},
      {4.0, "Snell version 必须为整数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    EXPECT_EQ(error_of(make("snell", "s", 1, Json{{"version", c.version}})), c.want);
  }
  EXPECT_EQ(error_of(make("snell")), "ok");
}

TEST(BuildLineConfig, ProtocolSpecificEntries) {
  Json https = proxy_of(make("https", "s", 443, Json{{"tls", false}}));
  EXPECT_EQ(https["type"], "http");
  EXPECT_EQ(https["tls"], true);

  Json vmess = proxy_of(make("vmess", "s", 443, Json{{"cipher", "none"}, {"uuid", kUuid}}));
  EXPECT_EQ(vmess["cipher"], "none");
  EXPECT_TRUE(base::json::same_value(vmess["alterId"], 0));

  Json oc6 = proxy_of(make("openconnect", "2001:db8::1", 443));
  EXPECT_EQ(oc6["server"], "https://[2001:db8::1]:443");
  EXPECT_FALSE(oc6.contains("port"));
  EXPECT_EQ(proxy_of(make("openconnect", "vpn.example.com", 8443))["server"], "https://vpn.example.com:8443");

  Json naive = proxy_of(make("naive", "s", 443, Json{{"tls", {{"enabled", true}, {"server_name", "a.example"}}}}));
  EXPECT_EQ(naive["sni"], "a.example");
  EXPECT_FALSE(naive.contains("tls"));
  EXPECT_FALSE(naive.contains("enabled"));
  EXPECT_FALSE(naive.contains("skip-cert-verify"));
  Json insecure = proxy_of(make("naive", "s", 443, Json{{"tls", {{"insecure", true}}}, {"sni", "keep"}}));
  EXPECT_EQ(insecure["skip-cert-verify"], true);
  EXPECT_EQ(insecure["sni"], "keep");

  Json socks4a = proxy_of(make("socks4a"));
  EXPECT_EQ(socks4a["type"], "socks4");
  EXPECT_EQ(socks4a["remote-dns"], true);
  Json stls = proxy_of(make("ss-shadowtls", "s", 443, Json{{"plugin", "obfs"}}));
  EXPECT_EQ(stls["type"], "ss");
  EXPECT_EQ(stls["plugin"], "shadow-tls");
  EXPECT_EQ(proxy_of(make("socks5-tls"))["type"], "socks5");
  EXPECT_EQ(proxy_of(make("socks5-tls"))["tls"], true);

  Json tailscale = proxy_of(make("tailscale", "", 41641));
  EXPECT_FALSE(tailscale.contains("server"));
  EXPECT_FALSE(tailscale.contains("port"));
  EXPECT_EQ(tailscale["type"], "tailscale");
}

TEST(BuildLineConfig, DocumentShapeAndForm) {
  auto built = build_line_config(make("ss", "s", 8388, Json{{"cipher", "aes-128-gcm"}, {"password", "p"}}));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->text.substr(0, 23), "{\n  \"allow-lan\": false,");
  Json doc = Json::parse(built->text);
  EXPECT_EQ(doc["mixed-port"], 18888);
  EXPECT_EQ(doc["rules"], Json::array({"MATCH,CORVANE"}));
  EXPECT_EQ(doc["proxy-groups"], Json::parse(R"([{"name":"CORVANE","proxies":["香港 01"],"type":"select"}])"));

  Node kvr = make("vexpath", "kvr.example.com", 443, Json{{"kvr_node_id", kUuid}});
  auto compact = build_line_config(kvr);
  ASSERT_TRUE(compact) << compact.error().text;
  EXPECT_EQ(compact->text,
            R"({"allow-lan":false,"bind-address":"127.0.0.1","log-level":"info","mixed-port":18888,)"
            R"("mode":"rule","proxies":[{"name":"香港 01","type":"vexpath","vexpath":{"node_id":")" +
                std::string(kUuid) +
                R"("}}],"proxy-groups":[{"name":"CORVANE","proxies":["香港 01"],"type":"select"}],)"
                R"("rules":["MATCH,CORVANE"],"unified-delay":true})");
}

TEST(BuildLineSetConfig, EveryLineInOneDocumentWithRepeatedNamesNumbered) {
  std::vector<Json> proxies;
  for (const char* name : {"a", "b", "a", "a #2", "a"}) {
    auto proxy = build_line_proxy(make("http", "h", 80, Json::object(), name));
    ASSERT_TRUE(proxy) << proxy.error().text;
    proxies.push_back(*proxy);
  }
  Json doc = Json::parse(build_line_set_config(proxies));
  const Json names = Json::array({"a", "b", "a #2", "a #2 #2", "a #3"});
  ASSERT_EQ(doc["proxies"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(doc["proxies"][i]["name"], names[i]);
    EXPECT_EQ(doc["proxies"][i]["server"], "h");
  }
  EXPECT_EQ(doc["proxy-groups"], Json::array({Json{{"name", "CORVANE"}, {"proxies", names}, {"type", "select"}}}));
  // Apart from its proxies the document is a line's own.
  Json single = Json::parse(build_line_config(make("http", "h", 80, Json::object(), "a"))->text);
  for (const char* key : {"proxies", "proxy-groups"}) {
    doc.erase(key);
    single.erase(key);
  }
  EXPECT_EQ(doc, single);
}

// A line comes from outside: nothing in it may point the kernel at local files or programs.
TEST(BuildLineConfig, RefusesLocalFileAndProgramReferences) {
  const std::string kPrefix = "扩展参数不能引用本机文件或程序：";
  struct Case {
    Json parameters;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"script", "x"}}, kPrefix + "script"},
      {Json{{"ws-opts", {{"execute", "calc.exe"}}}}, kPrefix + "execute"},
      {Json{{"list", Json::array({Json{{"output", "C:\\x"}}})}}, kPrefix + "output"},
      {Json{{"certificate-path", "/etc/ssl/c.pem"}}, kPrefix + "certificate-path"},
      {Json{{"private-key-path", "k.pem"}}, kPrefix + "private-key-path"},
      {Json{{"ca", "/etc/ssl/ca.pem"}}, kPrefix + "ca"},
      {Json{{"certificate", "C:\\certs\\client.crt"}}, kPrefix + "certificate"},
      {Json{{"private-key", Json{{"file", "k"}}}}, kPrefix + "private-key"},
      // The fields of the catalogue's protocols that name a local file or folder.
      {Json{{"state-dir", "../../../../ProgramData"}}, kPrefix + "state-dir"},
      {Json{{"planet", "C:\\Windows\\System32\\config\\SAM"}}, kPrefix + "planet"},
      {Json{{"tls", {{"certificate_path", "/etc/ssl/ca.pem"}}}}, kPrefix + "certificate_path"},
      {Json{{"tls", {{"key_path", "k.pem"}}}}, kPrefix + "key_path"},
      {Json{{"tls", {{"client_certificate_path", "c.pem"}}}}, kPrefix + "client_certificate_path"},
      {Json{{"tls", {{"client_key_path", "k.pem"}}}}, kPrefix + "client_key_path"},
      {Json{{"tls", {{"ech", {{"config_path", "ech.pem"}}}}}}, kPrefix + "config_path"},
      {Json{{"token", {{"secret_path", "token.txt"}}}}, kPrefix + "secret_path"},
      {Json{{"csd", {{"wrapper_path", "C:\\csd.bat"}}}}, kPrefix + "wrapper_path"},
      {Json{{"tncc", {{"certificates", Json::array({Json{{"certificate_path", "c.pem"}}})}}}},
       kPrefix + "certificate_path"},
      // Inline material is fine: PEM text, base64 keys, nothing at all.
      {Json{{"ca", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}}, "ok"},
      {Json{{"private-key", "6im5HPzzwMCw35QN1i6Rf32OH3TbVqLzLT/suU4nF8c="}}, "ok"},
      {Json{{"ca", ""}}, "ok"},
      {Json{{"ws-opts", {{"path", "/ws"}}}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters.dump());
    EXPECT_EQ(error_of(make("trojan", "s", 443, c.parameters)), c.want);
  }
  // The same on the lines of the protocols that document them.
  EXPECT_EQ(error_of(make("tailscale", "", 1, Json{{"state-dir", "./ts"}})), kPrefix + "state-dir");
  EXPECT_EQ(error_of(make("easytier", "", 1, Json{{"state-dir", "./et"}})), kPrefix + "state-dir");
  EXPECT_EQ(error_of(make("zerotier", "", 1, Json{{"network", "0123456789abcdef"}, {"planet", "./planet"}})),
            kPrefix + "planet");
  EXPECT_EQ(error_of(make("openconnect", "vpn.example", 443, Json{{"hip", {{"wrapper_path", "/bin/sh"}}}})),
            kPrefix + "wrapper_path");
}

TEST(CheckKvrLine, NameHostPortAndParameters) {
  const std::string kLine = "KVR 线路名称、服务器地址或端口无效";
  const std::string kParams = "KVR 线路仅允许有效的 kvr_node_id 参数";
  const Json good{{"kvr_node_id", kUuid}};
  struct Case {
    Node node;
    std::string want;
  };
  const Case cases[] = {
      {make("vexpath", "kvr.example.com", 443, good), "ok"},
      {make("vexpath", "2001:db8::1", 443, good), "ok"},
      {make("vexpath", "192.0.2.1", 443, good), "ok"},
      {make("vexpath", "例子.测试", 443, good), "ok"},
      {make("vexpath", "kvr.example.com:443", 443, good), kLine},
      {make("vexpath", "kvr example.com", 443, good), kLine},
      {make("vexpath", "kvr\u3000example.com", 443, good), kLine},
      {make("vexpath", "user@kvr.example.com", 443, good), kLine},
      {make("vexpath", "", 443, good), kLine},
      {make("vexpath", std::string(254, 'a'), 443, good), kLine},
      {make("vexpath", "kvr.example.com", 0, good), kLine},
      {make("vexpath", "kvr.example.com", 443, good, "a\x7f"), kLine},
      {make("vexpath", "kvr.example.com", 443, good, "a\u0085b"), kLine},
      {make("vexpath", "kvr.example.com", 443, good, "  "), kLine},
      {make("vexpath", "kvr.example.com", 443, Json{{"kvr_node_id", kUuid}, {"x", 1}}), kParams},
      {make("vexpath", "kvr.example.com", 443, Json{{"kvr_node_id", "not-a-uuid"}}), kParams},
      {make("vexpath", "kvr.example.com", 443, Json{{"kvr_node_id", 5}}), kParams},
      {make("vexpath", "kvr.example.com", 443), kParams},
      {make("ss", "kvr.example.com", 443, good), kLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.server + " / " + c.node.name + " / " + c.node.parameters.dump());
    auto status = check_kvr_line(c.node);
    EXPECT_EQ(status ? std::string("ok") : status.error().text, c.want);
  }
  // The protocol check of a native line is its own check.
  EXPECT_EQ(check_protocol_supported(make("vexpath", "kvr.example.com", 443, Json{{"kvr_node_id", "x"}})).error().text,
            kParams);
}

TEST(IsUuidText, CanonicalFormInEitherCase) {
  EXPECT_TRUE(is_uuid_text("8892c689-7e28-48d4-8228-4a0a1eb3a32f"));
  EXPECT_TRUE(is_uuid_text("8892C689-7E28-48D4-8228-4A0A1EB3A32F"));
  EXPECT_FALSE(is_uuid_text("8892c689-7e28-48d4-8228-4a0a1eb3a32"));
  EXPECT_FALSE(is_uuid_text("8892c689-7e28-48d4-8228-4a0a1eb3a32ff"));
  EXPECT_FALSE(is_uuid_text("8892c6897e28-48d4-8228-4a0a1eb3a32f0"));
  EXPECT_FALSE(is_uuid_text("8892c689-7e28-48d4-8228-4a0a1eb3a32g"));
  EXPECT_FALSE(is_uuid_text("{892c689-7e28-48d4-8228-4a0a1eb3a32}"));
}

// The names of testdata/notice_names.json, which the front end's notice filter answers alike.
TEST(IsInfoEntry, NoticePseudoLines) {
  std::ifstream in(std::filesystem::path(CORVANE_LINES_TESTDATA) / "notice_names.json", std::ios::binary);
  const Json cases = Json::parse(in);
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    const auto name = c.at("name").get<std::string>();
    EXPECT_EQ(is_info_entry(name), c.at("notice").get<bool>()) << name;
  }
}

}  // namespace
}  // namespace lines
