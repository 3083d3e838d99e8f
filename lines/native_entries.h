#pragma once
// The native (vexpath) line entries of a kernel configuration. A native line's configuration
// carries only a placeholder; just before a configuration is tested and started, each placeholder
// is replaced by the line's native object. A companion native line that cannot be prepared is
// left out of the configuration, so one unusable line never breaks the others; only the chosen
// line's own failure, or a group left without members, fails the connection.
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace lines {

inline constexpr std::string_view kNoLinesLeftText = "暂无可用线路";
inline constexpr std::string_view kNativeLinesUnavailableText = "原生线路暂不可用，请选择其他线路";

// Whether the kernel installation is ready to start. The connection asks it of its own start, so a
// native line's check and the start share one look at the kernel executable.
using KernelReady = std::function<base::Status()>;

// Fills the native line entries of a configuration in place; `kernel_ready` is asked at most once,
// and only when a native line is being prepared.
class NativeLineEntries {
 public:
  virtual ~NativeLineEntries() = default;
  virtual base::Status fill(base::json::Json& config, const KernelReady& kernel_ready) = 0;
};

// Prepares one native proxy in place (its `vexpath` member), or answers why it cannot.
using PrepareNativeProxy = std::function<base::Status(base::json::Json& proxy)>;

// Walks every proxy of type "vexpath" with `prepare`. A failing proxy other than the chosen one
// (the first member of the "CORVANE" select group) is dropped from `proxies` and from every
// group; the chosen one's failure is the answer. A group left without members answers
// kNoLinesLeftText. With `strict`, any failing proxy is the answer and nothing is dropped.
base::Status fill_native_proxies(base::json::Json& config, const PrepareNativeProxy& prepare, bool strict = false);

// Native line entries are not built in this client yet: a native companion line is left out, and
// connecting a native line itself answers kNativeLinesUnavailableText.
class NoNativeLineEntries final : public NativeLineEntries {
 public:
  base::Status fill(base::json::Json& config, const KernelReady& kernel_ready) override;
};

}  // namespace lines
