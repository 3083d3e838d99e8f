#include "operator/device.h"

#include <array>
#include <fstream>
#include <sstream>

#include "storage/atomic_file.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace op {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Decodes UTF-8, replacing invalid sequences with U+FFFD; nullopt in strict mode.
std::optional<std::u32string> decode_utf8(std::string_view text, bool strict) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!ok) {
      if (strict) return std::nullopt;
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) base::text::append_utf8(out, cp);
  return out;
}

std::string clean_decoded(std::u32string text, std::size_t max_chars) {
  std::string trimmed_utf8(base::text::trim(encode_utf8(text)));
  auto trimmed = *decode_utf8(trimmed_utf8, false);
  std::u32string kept;
  for (char32_t cp : trimmed) {
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    if (kept.size() == max_chars) break;
    kept.push_back(cp);
  }
  return encode_utf8(kept);
}

std::string trimmed_string_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(base::text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

std::string machine_key_from_reg(const platform::ProgramResult& result, std::string_view application_id) {
  if (!result.exit_code || *result.exit_code != 0 || result.timed_out) return {};
  if (!decode_utf8(result.out, true)) return {};
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("REG_SZ") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word, last;
    while (words >> word) last = word;
    std::string guid(base::text::trim(last));
    if (guid.size() <= 15) return {};
    for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string material = "device-v1:" + std::string(application_id) + ":windows:" + guid;
    const auto digest = base::crypto::sha256(
        base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
    return base::hex_encode(std::span<const std::uint8_t>(digest));
  }
  return {};
}

std::string clean_system_text(std::string_view text, std::size_t max_chars) {
  return clean_decoded(*decode_utf8(text, false), max_chars);
}

std::pair<std::string, std::string> model_and_chip(std::string_view output) {
  auto parsed = base::json::parse(output);
  if (!parsed || !parsed->is_object()) return {};
  return {trimmed_string_member(*parsed, "model"), trimmed_string_member(*parsed, "chip")};
}

DeviceIdentity::DeviceIdentity(DeviceDeps deps) : deps_(std::move(deps)) {}

void DeviceIdentity::read_system_values() {
  const auto run = [this](std::string_view program, std::vector<std::string> args) {
    platform::ProgramRun r;
    r.args = std::move(args);
    r.time_limit = deps_.program_time_limit;
    return deps_.programs->run(program, r);
  };
  std::call_once(machine_key_once_, [&] {
    auto result = run("reg.exe", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/reg:64"});
    if (result) machine_key_ = machine_key_from_reg(*result, deps_.application_id);
  });
  std::call_once(name_once_, [&] {
    std::optional<std::string> value = deps_.env ? deps_.env("COMPUTERNAME") : std::nullopt;
    std::optional<std::u32string> decoded = value ? decode_utf8(*value, true) : std::nullopt;
    name_ = decoded ? clean_decoded(*decoded, kDeviceNameMaxChars) : std::string();
    if (name_.empty()) name_ = std::string(kFallbackDeviceName);
  });
  std::call_once(os_once_, [&] {
    auto result = run("cmd.exe", {"/C", "ver"});
    if (result && result->exit_code && *result->exit_code == 0 && !result->timed_out)
      os_version_ = clean_system_text(result->out, kOsVersionMaxChars);
  });
  std::call_once(model_once_, [&] {
    auto result = run("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", std::string(kModelScript)});
    if (result && !result->timed_out) std::tie(model_, chip_) = model_and_chip(result->out);
  });
}

base::Result<Json> DeviceIdentity::device_descriptor() {
  std::lock_guard lock(installation_lock_);
  const fs::path dir = TRY(deps_.paths->data_dir());
  TRY_STATUS(storage::create_private_dirs(dir));
  const fs::path file = dir / kInstallationIdFile;

  std::string installation;
  if (auto existing = storage::read_file_nofollow(file, 4096); existing && existing->size() == 64) installation = *existing;
  if (installation.empty()) {
    std::array<std::uint8_t, 32> bytes{};
    if (!deps_.random->fill(bytes)) return base::fail(std::string(kDeviceIdCreateFailedText));
    installation = base::hex_encode(std::span<const std::uint8_t>(bytes));
    TRY_STATUS(storage::write_file_atomic(file, installation));
  }

  read_system_values();
  Json d = Json::object();
  d["installation"] = installation;
  d["machine_key"] = machine_key_;
  d["name"] = name_;
  d["os_version"] = os_version_;
  d["device_model"] = model_;
  d["chip"] = chip_;
  d["client_kind"] = "native";
  d["platform"] = "windows";
  d["architecture"] = "x86_64";
  d["version"] = std::string(kClientVersion);
  return d;
}

Json DeviceIdentity::compact_report(const Json& descriptor) {
  return Json{{"installation", descriptor.at("installation")},
              {"machine_key", descriptor.at("machine_key")},
              {"compact", true}};
}

bool DeviceIdentity::full_report_due() {
  std::lock_guard lock(last_full_lock_);
  return !last_full_ || deps_.clock->monotonic_now() - *last_full_ >= kFullReportInterval;
}

void DeviceIdentity::note_full_report() {
  std::lock_guard lock(last_full_lock_);
  last_full_ = deps_.clock->monotonic_now();
}

void DeviceIdentity::note_report_accepted() {
  std::lock_guard lock(last_full_lock_);
  const auto now = deps_.clock->monotonic_now();
  if (!last_full_ || now - *last_full_ >= kFullReportInterval) last_full_ = now;
}

}  // namespace op
