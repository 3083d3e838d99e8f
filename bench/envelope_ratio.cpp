// Opening a hybrid envelope in the client against the JS libraries doing the same steps
// (bench/envelope_open.mjs), measured in the same run on the same envelope. Both sides make the
// key pair once from one seed and time only the opens: the best of several batches per side.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/base64.h"
#include "bench/report.h"
#include "operator/proxy_crypto.h"

namespace {

constexpr int kBatches = 7;
constexpr int kPerBatch = 200;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "envelope_ratio: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  base::crypto::Bytes seed(op::xwing::kSeedBytes);
  if (!base::crypto::random_bytes(seed)) fail("no randomness");
  auto keys = op::xwing::generate_from_seed(seed);
  if (!keys) fail(keys.error().text);
  const op::EnvelopeKeyPair pair{std::string(op::kSuiteProxy), std::move(*keys)};
  const nlohmann::json payload = {{"subscription", std::string(4096, 'x')}, {"revision", 7}};
  auto sealed = op::seal_envelope(pair.public_key_text(), op::kSuiteProxy, payload.dump());
  if (!sealed) fail(sealed.error().text);
  const nlohmann::json answer = {{"data", *sealed}};

  double client_us = 1e300;
  for (int b = 0; b < kBatches; ++b) {
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerBatch; ++i) {
      auto opened = op::open_envelope(pair, answer);
      if (!opened || (*opened)["revision"] != 7) fail("the client did not open its envelope");
    }
    client_us = std::min(client_us, bench::milliseconds(std::chrono::steady_clock::now() - started) * 1000 / kPerBatch);
  }

  auto dir = std::filesystem::temp_directory_path() / fmt::format("envelope-ratio-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto case_path = dir / "case.json";
  std::ofstream(case_path) << nlohmann::json{{"seed", base::hex_encode(std::span<const std::uint8_t>(seed))}, {"answer", answer}}.dump();
  auto command = fmt::format("node '{}' '{}' '{}' {} {}", ENVELOPE_OPEN_SCRIPT, case_path.string(), NOBLE_MODULES,
                             kBatches, kPerBatch);
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int status = ::pclose(pipe);
    std::filesystem::remove_all(dir);
    if (status != 0) fail("the JS side failed: " + output);
  } else {
    std::filesystem::remove_all(dir);
    fail("cannot run node");
  }
  double js_us = std::strtod(output.c_str(), nullptr);
  if (js_us <= 0) fail("the JS side printed no time: " + output);
  bench::report_ratio("envelope open (JS libraries ÷ client)", fmt::format("{:.1f} µs", client_us),
                      fmt::format("{:.1f} µs, the JS libraries", js_us), js_us / client_us, bench::Goal::kAtLeast, 10,
                      "per open, the key pair expanded once on both sides");
  return 0;
}
