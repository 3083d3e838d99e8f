/*
 * Writes the JSON filter store that tests run an engine over, reads it back, and records the calls
 * an engine receives. The store's provider and sublayer keys come from the same wfp::Key
 * derivation that the cleanup uses, so filters built here count as owned. RecordingEngine makes
 * its notes before forwarding, so a call that fails is noted too, and the inner engine's status is
 * returned unchanged.
 */
#include "tools/stale-service-sweep/test_support.h"

#include <fstream>
#include <sstream>

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/tenant.h"
#include "tools/stale-service-sweep/wfp.h"

namespace sweep::testing {

using nlohmann::json;

// Built from the compile-time setting and not from the embedded manifest, so a test can compare
// the two.
std::string legacy_name() { return legacy_service_name(SWEEP_TENANT); }

// The number fills the first four bytes, lowest first: 300 gives 2C 01 00 00. The tag lands in
// byte 6, which keeps equal numbers with different tags apart.
Guid numbered_guid(std::uint32_t n, std::uint8_t tag) {
  Guid g;
  g.bytes = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 24), 0x5e, 0x11, tag, 0x40, 0x8a, 0, 0, 0, 0, 0, 0x42, 0x99};
  return g;
}

std::filesystem::path MachineState::store_file() const {
  return root() / kFilterStoreDirName / kFilterStoreFileName;
}

void MachineState::write_store(const std::string& name, const std::vector<StoredFilter>& filters,
                               const json& faults) {
  const auto provider = wfp::Key(name, kProviderKind);
  const auto sublayer = wfp::Key(name, kSublayerKind);
  json doc;
  doc["providers"] = json::array({{{"key", guid_text(provider)}, {"name", "Corvane TUN restart protection"}}});
  doc["sublayers"] = json::array(
      {{{"key", guid_text(sublayer)}, {"name", "Corvane TUN restart protection"}, {"provider", guid_text(provider)}}});
  doc["filters"] = json::array();
  for (std::size_t i = 0; i < filters.size(); ++i) {
    json f{{"key", guid_text(filters[i].key)},
           {"name", "filter " + std::to_string(i)},
           {"layer", "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}"},
           {"sublayer", guid_text(filters[i].sublayer)}};
    // A filter without a provider gets no member at all, not a null one.
    if (filters[i].provider) f["provider"] = guid_text(*filters[i].provider);
    doc["filters"].push_back(std::move(f));
  }
  // The default argument nullptr becomes a JSON null, which leaves the member out.
  if (!faults.is_null()) doc["faults"] = faults;
  std::filesystem::create_directories(store_file().parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends, and any
  // earlier store is overwritten.
  std::ofstream(store_file()) << doc.dump(1);
}

// Keys are numbered from 0 to `owned` - 1 with tag 0, so filters a test adds beside these need
// other numbers or another tag.
std::vector<StoredFilter> MachineState::owned_filters(const std::string& name, std::uint32_t owned) {
  std::vector<StoredFilter> out;
  for (std::uint32_t i = 0; i < owned; ++i)
    out.push_back({numbered_guid(i), wfp::Key(name, kProviderKind), wfp::Key(name, kSublayerKind)});
  return out;
}

// The store must exist: a missing file reads as empty text, on which parse throws.
json MachineState::read_store() const {
  std::ifstream in(store_file());
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Keys come back in the store's order, which lets tests compare them as a sequence.
std::vector<Guid> MachineState::filter_keys() const {
  std::vector<Guid> keys;
  const json store = read_store();
  for (const auto& f : store["filters"]) keys.push_back(parse_guid(f["key"].get<std::string>()).value());
  return keys;
}

void RecordingEngine::note(const std::string& call) {
  calls.push_back(call);
  // The caller's journal, when given, gets the same entry, so engine calls can be ordered against
  // whatever else is written there. It must outlive this object.
  if (journal_) journal_->push_back(call);
}

std::uint32_t RecordingEngine::engine_open(const EngineSession& session, EngineHandle* engine) {
  note("FwpmEngineOpen0");
  sessions.push_back(session);
  return inner_.engine_open(session, engine);
}
std::uint32_t RecordingEngine::engine_close(EngineHandle engine) {
  note("FwpmEngineClose0");
  return inner_.engine_close(engine);
}
std::uint32_t RecordingEngine::transaction_begin(EngineHandle engine, std::uint32_t flags) {
  note("FwpmTransactionBegin0");
  return inner_.transaction_begin(engine, flags);
}
std::uint32_t RecordingEngine::transaction_commit(EngineHandle engine) {
  note("FwpmTransactionCommit0");
  return inner_.transaction_commit(engine);
}
std::uint32_t RecordingEngine::transaction_abort(EngineHandle engine) {
  note("FwpmTransactionAbort0");
  return inner_.transaction_abort(engine);
}
std::uint32_t RecordingEngine::filter_create_enum_handle(EngineHandle engine, EnumHandle* handle) {
  note("FwpmFilterCreateEnumHandle0");
  return inner_.filter_create_enum_handle(engine, handle);
}
std::uint32_t RecordingEngine::filter_enum(EngineHandle engine, EnumHandle handle, std::uint32_t n,
                                           FilterArray** entries, std::uint32_t* count) {
  note("FwpmFilterEnum0");
  requested.push_back(n);
  auto status = inner_.filter_enum(engine, handle, n, entries, count);
  // The count is meaningful only on success, so after a failed call `returned` is shorter than
  // `requested`.
  if (status == 0) returned.push_back(*count);
  return status;
}
std::uint32_t RecordingEngine::filter_destroy_enum_handle(EngineHandle engine, EnumHandle handle) {
  note("FwpmFilterDestroyEnumHandle0");
  return inner_.filter_destroy_enum_handle(engine, handle);
}
std::uint32_t RecordingEngine::filter_delete_by_key(EngineHandle engine, const Guid& key) {
  // Every deletion is counted, but a run of them leaves one entry in `calls`: 300 in a row read as
  // a single name.
  ++deletions;
  if (calls.empty() || calls.back() != "FwpmFilterDeleteByKey0") note("FwpmFilterDeleteByKey0");
  return inner_.filter_delete_by_key(engine, key);
}
void RecordingEngine::free_memory(FilterArray** memory) {
  // Consecutive frees are folded in the same way.
  if (calls.empty() || calls.back() != "FwpmFreeMemory0") note("FwpmFreeMemory0");
  inner_.free_memory(memory);
}

}  // namespace sweep::testing
