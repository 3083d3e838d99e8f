/*
 * Finds the kernel executable, proves it against its digest record and hands it back open, ready
 * to start. prepare_kernel_launch drives this: it resolves the path, picks the record for the
 * engine, passes the digest to open_checked_file and stores the returned descriptor in
 * KernelLaunch. The work directory is created last, once the check has passed. The other helpers
 * build the kernel's command line, filter group members and connection ids, and expose the
 * embedded record list. No state is kept between calls.
 */
#include "engine/kernel_files.h"

#include <array>
#include <cerrno>

#include "storage/atomic_file.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "engine/constants.h"
#include "storage/files.h"

namespace engine {

namespace {

// Both letter cases count as well formed here, but the later comparison is against lowercase text.
// An uppercase digest therefore gets past this and ends as a modified file, not as an invalid
// record.
bool is_hex_digest(std::string_view text) {
  if (text.size() != kSha256HexChars) return false;
  for (char c : text) {
    bool hex = base::text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

base::Result<nlohmann::json> kernel_records() {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before use.
  auto parsed = nlohmann::json::parse(kernel_record_list_text(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::fail("kernel record list is not valid JSON");
  return parsed;
}

base::Result<std::filesystem::path> kernel_executable_path(const platform::Paths& paths) {
  auto resources = TRY(paths.resources_dir());
  return resources / kCoresDirName / kKernelFileName;
}

base::Result<std::filesystem::path> kernel_work_dir_path(const platform::Paths& paths) {
  auto data = TRY(paths.data_dir());
  return data / kCoresDirName / kKernelFileName;
}

base::Result<KernelLaunch> prepare_kernel_launch(const platform::Paths& paths) {
  return prepare_kernel_launch(paths, kernel_record_list_text());
}

base::Result<KernelLaunch> prepare_kernel_launch(const platform::Paths& paths, std::string_view record_list) {
  if (record_list.empty()) record_list = kernel_record_list_text();
  KernelLaunch launch;
  launch.executable = TRY(kernel_executable_path(paths));
  // Links are followed here, so a link to an existing file counts as installed and is refused
  // later by open_checked_file with the file type message.
  if (!base::path_facts(launch.executable, /*follow_links=*/true)) return base::fail(std::string(kKernelNotInstalled));

  auto records = nlohmann::json::parse(record_list, nullptr, /*allow_exceptions=*/false);
  // Valid JSON that is not an array, such as {}, is refused just like text that does not parse.
  if (records.is_discarded() || !records.is_array()) return base::fail(std::string(kKernelRecordsUnreadable));
  const nlohmann::json* record = nullptr;
  // The first matching record wins. The type tests come before get_ref, which throws on a value of
  // another type, so a stray string or number in the list is merely skipped.
  for (const auto& r : records) {
    if (r.is_object() && r.contains("id") && r["id"].is_string() &&
        r["id"].get_ref<const std::string&>() == kEngineName) {
      record = &r;
      break;
    }
  }
  if (record == nullptr || !record->contains("sha256") || !(*record)["sha256"].is_string())
    return base::fail(std::string(kKernelRecordMissing));

  auto file = TRY(open_checked_file(launch.executable, (*record)["sha256"].get<std::string>()));
  // Shared ownership lets KernelLaunch be copied while the descriptor closes once, with its last
  // holder.
  launch.executable_file = std::make_shared<const base::UniqueFd>(std::move(file));

  launch.work_dir = TRY(kernel_work_dir_path(paths));
  // Kept after the digest check so that a refused launch leaves no directory behind.
  TRY_STATUS(storage::create_private_dirs(launch.work_dir));
  launch.config_path = launch.work_dir / kKernelConfigName;
  return launch;
}

base::Result<base::UniqueFd> open_checked_file(const std::filesystem::path& path, std::string_view expected) {
  if (!is_hex_digest(expected)) return base::fail(std::string(kKernelRecordInvalid));
  auto seen = base::path_facts(path, /*follow_links=*/false);
  if (!seen) return base::fail(std::string(kKernelFileUnreadable));
  if (seen->directory || seen->link) return base::fail(std::string(kKernelFileTypeInvalid));

  // Nonblocking, because opening a FIFO for reading would otherwise wait for a writer before its
  // type could be checked.
  base::UniqueFd fd = storage::open_for_reading(path, /*follow_links=*/false, /*nonblocking=*/true);
  if (!fd) {
    // A link or a directory put there since the look above.
    if (errno == ELOOP || errno == EISDIR) return base::fail(std::string(kKernelFileTypeInvalid));
    // errno is read straight after the open; a call placed in between could overwrite it.
    return base::fail(std::string(kKernelFileOpenFailed));
  }
  // What was opened is what gets hashed and run: it must be a regular file.
  auto opened = storage::open_file_facts(fd.get());
  if (!opened) return base::fail(std::string(kKernelFileUnreadable));
  if (!opened->regular) return base::fail(std::string(kKernelFileTypeInvalid));
  // The nonblocking mode was needed only for the open, and the descriptor outlives this function.
  storage::set_blocking(fd.get());

  base::crypto::Sha256Stream digest;
  std::array<std::uint8_t, kDigestChunkBytes> buffer;
  std::uint64_t offset = 0;
  for (;;) {
    // Read at an offset: the descriptor's own position stays at 0 for whoever runs the file later.
    auto n = base::read_at(fd.get(), buffer.data(), buffer.size(), offset);
    if (!n) return base::fail(std::string(kKernelDigestReadFailed));
    if (*n == 0) break;
    // Only the first *n bytes belong to this read; the rest of the buffer is uninitialised or left
    // from an earlier chunk.
    digest.update(std::span<const std::uint8_t>(buffer.data(), *n));
    offset += *n;
  }
  auto sum = digest.finish();
  if (hex_lower(sum) != expected) return base::fail(std::string(kKernelFileModified));
  return fd;
}

base::Status check_kernel_digest(const std::filesystem::path& path, std::string_view expected) {
  // The descriptor closes at once, so this tells only what the path held during the check. A
  // caller that will run the file needs open_checked_file instead.
  TRY(open_checked_file(path, expected));
  return {};
}

std::vector<std::string> build_kernel_args(bool test, std::string_view file,
                                           const std::filesystem::path& work_dir) {
  std::vector<std::string> args;
  if (test) args.emplace_back("-t");
  args.emplace_back("-d");
  args.push_back(work_dir.string());
  args.emplace_back("-f");
  args.emplace_back(file);
  return args;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xa0 gives 10 and then 0, so "a0".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Being a set, the result is sorted and free of duplicates. If either argument is not an array it
// is empty.
std::set<std::string> collect_group_members(const nlohmann::json& members, const nlohmann::json& proxies) {
  std::set<std::string> out;
  if (!members.is_array() || !proxies.is_array()) return out;
  for (const auto& m : members) {
    if (!m.is_string()) continue;
    const auto& name = m.get_ref<const std::string&>();
    // These names are dropped even when a proxy carries the same name.
    if (name == "PASS" || name == "DIRECT" || name == "REJECT") continue;
    for (const auto& p : proxies) {
      if (p.is_object() && p.contains("name") && p["name"].is_string() &&
          p["name"].get_ref<const std::string&>() == name) {
        out.insert(name);
        break;
      }
    }
  }
  return out;
}

// The answer is a view of the caller's own bytes, so it is valid only as long as they are. Length
// is counted in bytes.
std::optional<std::string_view> valid_connection_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id)
    if (c != '-' && !base::text::is_ascii_alphanumeric(c)) return std::nullopt;
  return id;
}

base::Result<nlohmann::json> core_versions() {
  auto records = kernel_records();
  // The parser's own error is replaced by the fixed message for versions.
  if (!records) return base::fail(std::string(kKernelVersionsUnreadable));
  return *records;
}

}  // namespace engine
