#pragma once
// What the advanced settings read of the operator's connection policy, and where they get it.
// The lines subsystem owns the policy; it answers through PolicySource.
#include <string>

#include "base/result.h"

namespace settings {

struct ModePolicy {
  std::string doh_url;       // empty: none
  std::string default_mode;  // "rule", "global" or "direct"
  bool allow_mode_change = false;
};

class PolicySource {
 public:
  virtual ~PolicySource() = default;
  // The cached policy, or "连接策略尚未加载，请稍后重试" when none is loaded, or
  // "连接策略读取失败" when it cannot be read.
  virtual base::Result<ModePolicy> current() = 0;
};

}  // namespace settings
