#pragma once
// Shared pieces of the tool's tests: a machine-state root with a filter store and a service
// table, a clock that only pretends to wait, and an engine wrapper that records the calls.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fakes/temp_dir.h"
#include "tools/stale-service-sweep/cleanup.h"
#include "tools/stale-service-sweep/filter_engine.h"

namespace sweep::testing {

// The legacy service name of the build's application id.
std::string legacy_name();

// One stored filter.
struct StoredFilter {
  Guid key;
  std::optional<Guid> provider;
  Guid sublayer;
};

// A made-up but stable GUID for filter number `n` of a test.
Guid numbered_guid(std::uint32_t n, std::uint8_t tag = 0);

// A platform state root in a temporary directory.
class MachineState {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path store_file() const;

  // The provider and sublayer of `name` registered, plus `filters`.
  void write_store(const std::string& name, const std::vector<StoredFilter>& filters,
                   const nlohmann::json& faults = nullptr);
  // `owned` filters carrying both keys of `name`, none else.
  std::vector<StoredFilter> owned_filters(const std::string& name, std::uint32_t owned);
  nlohmann::json read_store() const;
  std::vector<Guid> filter_keys() const;

 private:
  platform::TempDir dir_;
};

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(std::chrono::milliseconds duration) override {
    now_ += duration;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  std::function<void(int)> on_sleep;
  int sleeps = 0;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Forwards to another engine and writes down what was called.
class RecordingEngine final : public FilterEngine {
 public:
  explicit RecordingEngine(FilterEngine& inner, std::vector<std::string>* journal = nullptr)
      : inner_(inner), journal_(journal) {}

  std::uint32_t engine_open(const EngineSession& session, EngineHandle* engine) override;
  std::uint32_t engine_close(EngineHandle engine) override;
  std::uint32_t transaction_begin(EngineHandle engine, std::uint32_t flags) override;
  std::uint32_t transaction_commit(EngineHandle engine) override;
  std::uint32_t transaction_abort(EngineHandle engine) override;
  std::uint32_t filter_create_enum_handle(EngineHandle engine, EnumHandle* handle) override;
  std::uint32_t filter_enum(EngineHandle engine, EnumHandle handle, std::uint32_t requested, FilterArray** entries,
                            std::uint32_t* returned) override;
  std::uint32_t filter_destroy_enum_handle(EngineHandle engine, EnumHandle handle) override;
  std::uint32_t filter_delete_by_key(EngineHandle engine, const Guid& key) override;
  void free_memory(FilterArray** memory) override;

  std::vector<std::string> calls;
  std::vector<EngineSession> sessions;
  std::vector<std::uint32_t> requested;  // per enumeration call
  std::vector<std::uint32_t> returned;   // per enumeration call
  std::size_t deletions = 0;

 private:
  void note(const std::string& call);
  FilterEngine& inner_;
  std::vector<std::string>* journal_;
};

}  // namespace sweep::testing
