#pragma once
// Deleting the legacy service's filters from the filtering platform. Its filters are the ones
// that carry both keys derived from the service's name: the provider key and the sublayer key.
// All of them go in one transaction, so either every one is deleted or none is; the provider and
// the sublayer themselves stay registered.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/stale-service-sweep/failure.h"
#include "tools/stale-service-sweep/filter_engine.h"

namespace sweep::wfp {

// SHA-256 over the key context, a zero byte, the name, a zero byte and the kind; the first 16
// bytes are the GUID's bytes in memory order. Filters are matched by these keys alone, so the
// derivation must stay byte for byte what the legacy service used.
Guid Key(std::string_view name, std::string_view kind);

struct ownedRule {
  Guid key;
};

class Guard {
 public:
  // Derives both keys from `name` and opens a session on the local engine; no guard on failure.
  static Result<std::unique_ptr<Guard>> OpenForCleanup(FilterEngine& api, std::string name);

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { Close(); }

  // Deletes every owned filter in one transaction.
  Status Clear();
  // Ends the session; a second call does nothing.
  void Close();

  const Guid& provider() const { return provider_; }
  const Guid& layer() const { return layer_; }

 private:
  Guard(FilterEngine& api, std::string tenant) : api_(api), tenant_(std::move(tenant)) {}

  template <class Step>
  Status transaction(Step&& step);
  Status deleteOwned();
  Result<std::vector<ownedRule>> owned();

  FilterEngine& api_;
  std::mutex mu_;
  EngineHandle engine_ = 0;
  std::string tenant_;
  Guid provider_;
  Guid layer_;
};

}  // namespace sweep::wfp
