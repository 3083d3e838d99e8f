#include "standins/kernel/control.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "standins/kernel/log.h"

namespace pelk {
namespace {

template <class T>
void take(const nlohmann::json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    log::warn("control file: {} has the wrong type", key);
  }
}

template <class T>
void take(const nlohmann::json& doc, const char* key, std::optional<T>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  T value{};
  take(doc, key, value);
  out = value;
}

}  // namespace

bool control_configured() {
  const char* path = std::getenv(kControlEnv);
  return path && *path;
}

Control load_control() {
  Control c;
  const char* path = std::getenv(kControlEnv);
  if (!path || !*path) return c;
  std::ifstream in(path);
  if (!in) return c;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    log::warn("control file {} is not a JSON object; ignored", path);
    return c;
  }
  take(doc, "test_fail", c.test_fail);
  take(doc, "test_hang", c.test_hang);
  take(doc, "test_delay_ms", c.test_delay_ms);
  take(doc, "run_fail", c.run_fail);
  take(doc, "exit_after_ms", c.exit_after_ms);
  take(doc, "exit_code", c.exit_code);
  take(doc, "exit_now", c.exit_now);
  take(doc, "crash_after_ms", c.crash_after_ms);
  take(doc, "panic", c.panic);
  take(doc, "controller_delay_ms", c.controller_delay_ms);
  take(doc, "controller_refuse", c.controller_refuse);
  take(doc, "controller_hang", c.controller_hang);
  take(doc, "controller_status", c.controller_status);
  take(doc, "answer_size_bytes", c.answer_size_bytes);
  take(doc, "delay_ms", c.delay_ms);
  take(doc, "delay_status", c.delay_status);
  take(doc, "delay_sleep_ms", c.delay_sleep_ms);
  take(doc, "delay_body", c.delay_body);
  if (auto it = doc.find("proxy_delay_ms"); it != doc.end() && it->is_object()) {
    for (const auto& [name, ms] : it->items())
      if (ms.is_number_integer()) c.proxy_delay_ms[name] = ms.get<int>();
  }
  take(doc, "patch_tun_ignored", c.patch_tun_ignored);
  take(doc, "put_config_status", c.put_config_status);
  take(doc, "select_status", c.select_status);
  take(doc, "refuse_unsupported", c.refuse_unsupported);
  take(doc, "lan_source_ip", c.lan_source_ip);
  return c;
}

}  // namespace pelk
