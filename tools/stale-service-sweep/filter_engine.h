#pragma once
// The calls of the filtering platform's client library that the cleanup uses, as one interface
// with the library's shapes: status codes (0 is success), engine and enumeration handles, entry
// arrays that the caller frees through the library.
//
// `FileFilterEngine` is the filtering platform of this machine: a store of providers, sublayers
// and filters in `filtering-platform/engine.json` under the platform state root (the format is
// in this folder's README), with sessions, explicit transactions under an exclusive lock that a
// second session waits for up to its session's limit, enumeration and deletion. The store's
// `faults` member makes chosen calls fail for tests.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/stale-service-sweep/failure.h"

namespace sweep {

// A GUID as its 16 bytes in memory order (Data1, Data2 and Data3 little-endian).
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Guid&) const = default;
  auto operator<=>(const Guid&) const = default;
};
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in the registry's form.
std::string guid_text(const Guid& guid);
// The same form, either case, with or without braces.
std::optional<Guid> parse_guid(std::string_view text);

struct EngineSession {
  std::string display_name;
  std::uint32_t txn_wait_timeout_ms = 0;
  std::uint32_t flags = 0;
};

// What an enumerated filter carries that the cleanup reads.
struct FilterEntry {
  Guid filter_key;
  std::optional<Guid> provider_key;  // absent for filters without a provider
  Guid layer_key;
  Guid sublayer_key;
  std::string display_name;
};

// An array of entries handed out by `filter_enum`, owned by the engine until `free_memory`.
struct FilterArray {
  std::vector<FilterEntry> entries;
};

using EngineHandle = std::uint64_t;
using EnumHandle = std::uint64_t;

class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  // FwpmEngineOpen0 on the local engine with Windows authentication.
  virtual std::uint32_t engine_open(const EngineSession& session, EngineHandle* engine) = 0;
  virtual std::uint32_t engine_close(EngineHandle engine) = 0;
  virtual std::uint32_t transaction_begin(EngineHandle engine, std::uint32_t flags) = 0;
  virtual std::uint32_t transaction_commit(EngineHandle engine) = 0;
  virtual std::uint32_t transaction_abort(EngineHandle engine) = 0;
  // Over all filters of the engine (no enumeration template).
  virtual std::uint32_t filter_create_enum_handle(EngineHandle engine, EnumHandle* handle) = 0;
  // At most `requested` further entries; `*entries` is set (possibly to an empty array) on success.
  virtual std::uint32_t filter_enum(EngineHandle engine, EnumHandle handle, std::uint32_t requested,
                                    FilterArray** entries, std::uint32_t* returned) = 0;
  virtual std::uint32_t filter_destroy_enum_handle(EngineHandle engine, EnumHandle handle) = 0;
  virtual std::uint32_t filter_delete_by_key(EngineHandle engine, const Guid& key) = 0;
  // FwpmFreeMemory0: frees what `*memory` points to and sets it to null.
  virtual void free_memory(FilterArray** memory) = 0;
};

class FileFilterEngine final : public FilterEngine {
 public:
  explicit FileFilterEngine(std::filesystem::path state_root);
  ~FileFilterEngine() override;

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

  // What is still open or unfreed, for tests that check every way out cleans up.
  std::size_t open_sessions() const { return sessions_.size(); }
  std::size_t open_enum_handles() const;
  std::size_t unfreed_arrays() const { return arrays_.size(); }

  const std::filesystem::path& store_file() const { return store_file_; }

 private:
  struct Session;
  Session* session(EngineHandle engine);
  std::optional<std::uint32_t> injected(std::string_view call);

  std::filesystem::path root_;
  std::filesystem::path store_file_;
  std::filesystem::path lock_file_;
  std::map<EngineHandle, std::unique_ptr<Session>> sessions_;
  std::set<FilterArray*> arrays_;
  std::map<std::string, std::uint32_t, std::less<>> calls_;
  nlohmann::json faults_;  // the store's `faults` member as read at the last open
  EngineHandle next_engine_ = 1;
  EnumHandle next_enum_ = 1;
};

}  // namespace sweep
