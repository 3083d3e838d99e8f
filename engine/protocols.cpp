#include "engine/protocols.h"

#include "base/json.h"

namespace engine {

namespace {

// Pretty-printed with two-space indentation; parameters in the order a line editor shows them.
constexpr std::string_view kCatalogue = R"json([
  {
    "id": "anytls",
    "name": "AnyTLS",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "awg",
    "name": "AWG (AmneziaWG)",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "ip": "10.0.0.2",
      "private-key": "",
      "public-key": "",
      "amnezia-wg-option": {
        "jc": 4,
        "jmin": 40,
        "jmax": 70,
        "s1": 0,
        "s2": 0,
        "h1": 1,
        "h2": 2,
        "h3": 3,
        "h4": 4
      }
    },
    "pelk": true
  },
  {
    "id": "easytier",
    "name": "EasyTier",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "network-name": "",
      "network-secret": "",
      "peers": []
    },
    "pelk": true
  },
  {
    "id": "http",
    "name": "HTTP",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": ""
    },
    "pelk": true
  },
  {
    "id": "https",
    "name": "HTTPS",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "hysteria",
    "name": "Hysteria",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "auth-str": "",
      "up": "100 Mbps",
      "down": "100 Mbps",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "hysteria2",
    "name": "Hysteria 2",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "masque",
    "name": "MASQUE",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "private-key": "",
      "public-key": "",
      "ip": "",
      "network": "h3"
    },
    "pelk": true
  },
  {
    "id": "mieru",
    "name": "Mieru",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "transport": "TCP"
    },
    "pelk": true
  },
  {
    "id": "naive",
    "name": "NaiveProxy",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "tls": {
        "enabled": true,
        "server_name": ""
      }
    },
    "pelk": true
  },
  {
    "id": "openconnect",
    "name": "OpenConnect",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "flavor": "anyconnect"
    },
    "pelk": true
  },
  {
    "id": "openvpn",
    "name": "OpenVPN",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "proto": "udp",
      "ca": "",
      "username": "",
      "password": ""
    },
    "pelk": true
  },
  {
    "id": "vexpath",
    "name": "Vexpath",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "kvr_node_id": ""
    },
    "pelk": true
  },
  {
    "id": "gost-relay",
    "name": "Relay (GOST)",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "udp": true
    },
    "pelk": true
  },
  {
    "id": "shadowquic",
    "name": "ShadowQUIC",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "ss",
    "name": "Shadowsocks",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "cipher": "aes-128-gcm",
      "password": ""
    },
    "pelk": true
  },
  {
    "id": "ss-shadowtls",
    "name": "Shadowsocks + ShadowTLS",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "cipher": "aes-128-gcm",
      "password": "",
      "plugin-opts": {
        "version": 3,
        "host": "",
        "password": ""
      }
    },
    "pelk": true
  },
  {
    "id": "ssr",
    "name": "ShadowsocksR",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "cipher": "aes-128-cfb",
      "password": "",
      "protocol": "auth_sha1_v4",
      "obfs": "plain"
    },
    "pelk": true
  },
  {
    "id": "snell",
    "name": "Snell",
    "note": "由 pelk 统一内核处理；支持 v1–v4 和 v6，暂不支持 v5",
    "parameters": {
      "version": 4,
      "psk": ""
    },
    "pelk": true
  },
  {
    "id": "socks4",
    "name": "SOCKS4",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": ""
    },
    "pelk": true
  },
  {
    "id": "socks4a",
    "name": "SOCKS4a",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": ""
    },
    "pelk": true
  },
  {
    "id": "socks5",
    "name": "SOCKS5",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": ""
    },
    "pelk": true
  },
  {
    "id": "socks5-tls",
    "name": "SOCKS5 over TLS",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "ssh",
    "name": "SSH",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": ""
    },
    "pelk": true
  },
  {
    "id": "sudoku",
    "name": "Sudoku",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "key": "",
      "aead-method": "chacha20-poly1305"
    },
    "pelk": true
  },
  {
    "id": "tailscale",
    "name": "Tailscale",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "auth-key": "",
      "exit-node": ""
    },
    "pelk": true
  },
  {
    "id": "trojan",
    "name": "Trojan",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "trusttunnel",
    "name": "TrustTunnel",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "username": "",
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "tuic",
    "name": "TUIC",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "uuid": "",
      "password": "",
      "sni": ""
    },
    "pelk": true
  },
  {
    "id": "vless",
    "name": "VLESS",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "uuid": "",
      "tls": true,
      "servername": ""
    },
    "pelk": true
  },
  {
    "id": "vmess",
    "name": "VMess",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "uuid": "",
      "alterId": 0,
      "cipher": "auto"
    },
    "pelk": true
  },
  {
    "id": "wireguard",
    "name": "WireGuard",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "ip": "10.0.0.2",
      "private-key": "",
      "public-key": ""
    },
    "pelk": true
  },
  {
    "id": "zerotier",
    "name": "ZeroTier",
    "note": "由 pelk 统一内核处理",
    "parameters": {
      "network": ""
    },
    "pelk": true
  }
])json";

base::Result<std::string> read_capability_id(const base::json::Json& value) {
  base::json::RecordReader record(value, "struct Capability", {"id"});
  return record.required<std::string>("id");
}

}  // namespace

std::string_view protocol_catalogue_text() { return kCatalogue; }

base::Result<std::vector<std::string>> read_protocol_catalogue_ids(std::string_view catalogue) {
  return base::json::read_text(catalogue, [](const base::json::Json& doc) {
    return base::json::read_array(doc, read_capability_id);
  });
}

base::Result<std::vector<std::string>> protocol_catalogue_ids() {
  // The document is fixed, so its reading is too; every line check asks for it.
  static const base::Result<std::vector<std::string>> ids = read_protocol_catalogue_ids(kCatalogue);
  return ids;
}

nlohmann::ordered_json protocol_engines(const std::vector<std::string>& ids) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& id : ids) {
    nlohmann::ordered_json entry;
    entry["id"] = id;
    entry["engine"] = kProtocolEngineName;
    entry["conditional"] = id == kConditionalProtocol;
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<nlohmann::ordered_json> protocol_engines() {
  return protocol_engines(TRY(protocol_catalogue_ids()));
}

}  // namespace engine
