#pragma once
// Scripted behaviour for tests: the environment variable PELK_STANDIN_CONTROL names a JSON file
// whose members make the kernel fail in chosen ways. The file is read again at every point that
// consults it, so a test can change the behaviour of a running kernel. See README.md.
#include <map>
#include <optional>
#include <string>

namespace pelk {

inline constexpr const char* kControlEnv = "PELK_STANDIN_CONTROL";

struct Control {
  std::optional<std::string> test_fail;   // -t refuses with this text
  bool test_hang = false;                 // -t never answers
  int test_delay_ms = 0;                  // -t answers this much later, as a slow machine's kernel
  std::optional<std::string> run_fail;    // a run refuses its configuration with this text
  int exit_after_ms = -1;                 // a run ends by itself after this long
  int exit_code = 1;
  bool exit_now = false;                  // a run ends with exit_code once it reads this
  int crash_after_ms = -1;                // a run aborts after this long
  bool panic = false;                     // a run panics (trace on stderr, exit 2) once it reads this
  int controller_delay_ms = 0;            // the controller opens this much later
  bool controller_refuse = false;         // the controller never opens
  bool controller_hang = false;           // requests are read and never answered
  int controller_status = 0;              // every authorised request answers this status
  long long answer_size_bytes = 0;        // GET answers padded with blanks to this size
  std::optional<int> delay_ms;            // delay tests answer this delay without measuring
  int delay_status = 0;                   // delay tests answer this status
  int delay_sleep_ms = 0;                 // delay tests wait this long before answering
  std::optional<std::string> delay_body;  // delay tests answer this body
  std::map<std::string, int> proxy_delay_ms;  // delay tests and group checks of these proxies
  bool patch_tun_ignored = false;         // PATCH /configs succeeds but keeps the TUN state
  int put_config_status = 0;              // PUT /configs answers this status, applying nothing
  int select_status = 0;                  // PUT /proxies/{name} answers this status
  bool refuse_unsupported = false;        // lines of protocols this kernel cannot speak fail
  // Inbound connections from an address other than loopback are reported with this source: a
  // device elsewhere on the local network, for a test machine that has no private address.
  std::optional<std::string> lan_source_ip;
};

// Reads the control file named by the environment; defaults when none is named or readable.
Control load_control();
// Whether the environment names a control file at all (it may not exist yet).
bool control_configured();

}  // namespace pelk
