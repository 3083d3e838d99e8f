#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/win32.h"
#include "platform/constants.h"
#include "platform/paths.h"
#include "storage/atomic_file.h"
#include "storage/windows_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

base::Result<fs::path> known_folder(REFKNOWNFOLDERID id, std::string_view what) {
  wchar_t* path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(path, &::CoTaskMemFree);
  if (FAILED(hr) || path == nullptr)
    return base::fail(fmt::format("cannot find the {} folder: {}", what, base::win::message(static_cast<DWORD>(hr))));
  return fs::path(path);
}

bool is_sid(PSID sid, const char* text) {
  PSID other = nullptr;
  if (!::ConvertStringSidToSidA(text, &other)) return false;
  storage::win::LocalPtr owned(other);
  return ::EqualSid(sid, other);
}

// A directory we create or use for private files must be ours, and nobody but us, the system and
// the administrators may add to it or change it.
base::Status check_private_dir(const fs::path& dir) {
  auto h = storage::win::open_handle_nofollow(dir, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!h) {
    if (h.error() == storage::win::kStoppedOnLink) return base::fail(fmt::format("not a directory: {}", dir.string()));
    return base::fail(fmt::format("cannot inspect {}", dir.string()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h->get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return base::fail(fmt::format("not a directory: {}", dir.string()));
  const auto not_private = base::fail(fmt::format("the directory is not private to this user: {}", dir.string()));

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return base::fail(fmt::format("cannot inspect {}", dir.string()));
  storage::win::LocalPtr owned(sd);
  auto me = storage::win::process_user_sid();
  if (!me || owner == nullptr || !is_sid(owner, me->c_str())) return not_private;
  if (dacl == nullptr) return not_private;  // no DACL: everyone may do everything
  constexpr ACCESS_MASK kChanges = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                   WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return not_private;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if ((allowed->Mask & kChanges) == 0 || ::EqualSid(sid, owner) || is_sid(sid, "S-1-5-18") ||
        is_sid(sid, "S-1-5-32-544"))
      continue;
    return not_private;
  }
  return {};
}

// The user's temporary folder: GetTempPath2W where the system has it (a process of the system
// account gets its own protected folder there); else GetTempPathW, used only when it lies in the
// user's profile, as TMP may name a folder every account shares.
base::Result<fs::path> user_temp_base() {
  wchar_t buffer[MAX_PATH + 1];
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  if (auto get = reinterpret_cast<GetTempPath2>(
          reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")))) {
    DWORD n = get(MAX_PATH + 1, buffer);
    if (n > 0 && n <= MAX_PATH) return fs::path(std::wstring(buffer, n));
  }
  const auto profile = TRY(known_folder(FOLDERID_Profile, "profile"));
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n > 0 && n <= MAX_PATH) {
    fs::path temp = fs::path(std::wstring(buffer, n)).lexically_normal();
    auto [end, _] = std::mismatch(profile.begin(), profile.end(), temp.begin(), temp.end());
    if (end == profile.end()) return temp;
  }
  return TRY(known_folder(FOLDERID_LocalAppData, "local application data")) / "Temp";
}

class WindowsPaths final : public Paths {
 public:
  WindowsPaths(EnvLookup env, std::string identifier) : env_(std::move(env)), id_(std::move(identifier)) {}

  base::Result<fs::path> data_dir() const override {
    if (auto o = TRY(override_of(kEnvDataDir))) return *o;
    return TRY(known_folder(FOLDERID_RoamingAppData, "roaming application data")) / base::win::wide(id_);
  }
  base::Result<fs::path> cache_dir() const override {
    if (auto o = TRY(override_of(kEnvCacheDir))) return *o;
    return TRY(local_data()) / base::win::wide(id_);
  }
  base::Result<fs::path> resources_dir() const override {
    if (auto o = TRY(override_of(kEnvResourcesDir))) return *o;
    return TRY(executable_dir()) / "resources";
  }
  base::Result<fs::path> temp_dir() const override {
    fs::path dir;
    if (auto o = TRY(override_of(kEnvTempDir))) dir = *o;
    else dir = TRY(user_temp_base()) / "corvane-tmp";
    return private_dir(dir);
  }
  base::Result<fs::path> platform_state_dir() const override {
    fs::path dir;
    if (auto o = TRY(override_of(kEnvPlatformDir))) dir = *o;
    else dir = TRY(local_data()) / "corvane-platform";
    return private_dir(dir);
  }
  base::Result<fs::path> runtime_dir() const override {
    fs::path dir;
    if (auto o = TRY(override_of(kEnvRuntimeDir))) dir = *o;
    else dir = TRY(local_data()) / "corvane-runtime";
    return private_dir(dir);
  }

 private:
  base::Result<std::optional<fs::path>> override_of(const char* name) const {
    auto v = env_(name);
    if (!v || v->empty()) return std::optional<fs::path>{};
    fs::path p(base::win::wide(*v));
    if (!p.is_absolute()) return base::fail(fmt::format("{} must be an absolute path: {}", name, *v));
    return std::optional<fs::path>(p.lexically_normal());
  }

  static base::Result<fs::path> local_data() {
    return known_folder(FOLDERID_LocalAppData, "local application data");
  }

  static base::Result<fs::path> private_dir(const fs::path& dir) {
    TRY_STATUS(storage::create_private_dirs(dir));
    TRY_STATUS(check_private_dir(dir));
    return dir;
  }

  EnvLookup env_;
  std::string id_;
};

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The wide form: the narrow one is in the ANSI code page, which cannot hold every path.
    const wchar_t* v = ::_wgetenv(base::win::wide(name).c_str());
    if (!v) return std::nullopt;
    return base::win::narrow(v);
  };
}

std::unique_ptr<Paths> make_windows_paths(EnvLookup env, std::string identifier) {
  if (identifier.empty()) identifier = app_identifier();
  return std::make_unique<WindowsPaths>(std::move(env), std::move(identifier));
}

base::Result<std::filesystem::path> executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return base::fail(base::win::error_text("cannot find the running program", ::GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
