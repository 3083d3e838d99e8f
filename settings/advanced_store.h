#pragma once
// The store of the advanced settings: "advanced.json" in the data directory, kept through the
// private cache (it holds the LAN password), one record of the document with its two marks: the
// defaults mark (the document was saved with today's defaults) and the policy mode (the operator's
// default mode under which the user last chose a mode). A save writes the record whole, so it is
// old or new as a whole. Earlier versions stored the bare document and kept the marks in two plain
// files beside it (`advanced.defaults-v2`, whose existence was the mark, and
// `advanced.policy-mode`); such a document is still read with those files.
//
// Every read, and every read-modify-write, of the document happens under AdvancedGate. That gate
// is always taken before the kernel engine's state lock, never after it.
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "platform/paths.h"
#include "settings/advanced_settings.h"
#include "settings/policy.h"

namespace settings {

// "advanced.json" in the data directory, after creating the directory.
base::Result<std::filesystem::path> advanced_settings_path(const platform::Paths& paths);
// The marker files of earlier versions, read beside a bare document only.
std::filesystem::path defaults_marker_path(const std::filesystem::path& document);
std::filesystem::path policy_mode_marker_path(const std::filesystem::path& document);

// The stored document, upgraded and validated; the defaults when nothing is stored. The caller
// holds AdvancedGate. A failed load changes no file.
base::Result<Settings> load_advanced_settings(const std::filesystem::path& document);

// Refuses a document whose stored record would exceed what a load accepts, so that a save can
// never lock the user out of every later load.
base::Status check_storable(const Settings& settings, std::string_view policy_mode);

// Writes the record (atomically, through the private cache): the document, marked with today's
// defaults when asked (otherwise as the stored document was), and the policy's default mode. The
// caller holds AdvancedGate. A failure leaves the earlier record.
base::Status store_advanced_settings(const std::filesystem::path& document, const Settings& settings,
                                     std::string_view default_mode, bool mark_defaults);

// The document as lines and the kernel engine use it: the stored one, with the operator's default
// mode in place of the user's unless the operator allows changes and has kept the default under
// which the user chose. Takes AdvancedGate for the whole call.
base::Result<Settings> load_effective_advanced_settings(std::mutex& gate, const platform::Paths& paths,
                                                        PolicySource& policy);

// The advanced settings in effect, as their readers (connecting, among others) take them.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual base::Result<Settings> load() = 0;
};

// load_effective_advanced_settings over the process's AdvancedGate, data directory and policy;
// each must outlive the source.
class EffectiveSettings final : public SettingsSource {
 public:
  EffectiveSettings(std::mutex& gate, const platform::Paths& paths, PolicySource& policy)
      : gate_(gate), paths_(paths), policy_(policy) {}
  base::Result<Settings> load() override { return load_effective_advanced_settings(gate_, paths_, policy_); }

 private:
  std::mutex& gate_;
  const platform::Paths& paths_;
  PolicySource& policy_;
};

// The effective route mode: the stored one only while mode changes are allowed and the marker
// names, byte for byte, the policy's current default.
std::string effective_route_mode(const std::string& stored_mode, const ModePolicy& policy,
                                 const std::optional<std::string>& marker);

}  // namespace settings
