// Cost of the hybrid envelope on the client: a fresh key pair per request, then opening the
// answer. Sealing (the server's side) is measured as the baseline the client's steps compare to.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "operator/proxy_crypto.h"

namespace {

const nlohmann::json& sample_payload() {
  static const nlohmann::json payload = {{"subscription", std::string(4096, 'x')}, {"revision", 7}};
  return payload;
}

void BM_SealEnvelope(benchmark::State& state) {
  auto pair = op::generate_envelope_keypair(op::kSuiteProxy);
  if (!pair) std::abort();
  const std::string key = pair->public_key_text();
  for (auto _ : state) {
    auto sealed = op::seal_envelope(key, op::kSuiteProxy, sample_payload().dump());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealEnvelope);

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = op::generate_envelope_keypair(op::kSuiteProxy);
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_GenerateKeyPair);

void BM_OpenEnvelope(benchmark::State& state) {
  auto pair = op::generate_envelope_keypair(op::kSuiteProxy);
  if (!pair) std::abort();
  auto sealed = op::seal_envelope(pair->public_key_text(), op::kSuiteProxy, sample_payload().dump());
  if (!sealed) std::abort();
  const nlohmann::json answer = {{"data", *sealed}};
  for (auto _ : state) {
    auto opened = op::open_envelope(*pair, answer);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenEnvelope);

}  // namespace

BENCHMARK_MAIN();
