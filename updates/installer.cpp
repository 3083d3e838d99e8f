#include "updates/installer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "storage/atomic_file.h"
#include "storage/files.h"
#include "updates/diagnostics.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxExtractedBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxEntries = 4096;
// What an entry's inflation holds in memory at a time.
constexpr std::size_t kInflatePieceBytes = 64 * 1024;
// The Unix file type bits an archive made on Unix keeps in its entries' external attributes.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixLink = 0120000;

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::unexpected<base::Error> zip_error(std::string_view what) { return base::fail(fmt::format("invalid Zip archive: {}", what)); }

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::size_t compressed = 0;
  std::size_t size = 0;
  std::size_t local_offset = 0;
  bool link = false;
};

// A name Windows takes for a device whatever the folder ("NUL", "con.txt", "COM1.exe", "nul .txt"):
// the part before the first dot, trailing blanks dropped, compared without case.
bool device_name(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  const std::string lower = base::text::ascii_lower(stem);
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (lower == device) return true;
  if (lower.size() < 4 || (!lower.starts_with("com") && !lower.starts_with("lpt"))) return false;
  const std::string_view number = std::string_view(lower).substr(3);
  // COM0 to COM9 and COM¹, COM², COM³ (the superscripts in UTF-8); LPT alike.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // A colon is a drive ("C:setup.exe") or a stream of another file ("setup.exe:payload").
  if (name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", at);
    const std::string_view part = name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part == ".." || device_name(part)) return false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return true;
}

namespace {

base::Result<std::vector<ZipEntry>> read_central_directory(std::string_view zip) {
  if (zip.size() < 22) return zip_error("no end of central directory");
  // The end record is within the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = zip.size() > 65557 ? zip.size() - 65557 : 0;
  for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (le32(zip, at) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return zip_error("no end of central directory");
  const std::size_t count = le16(zip, end + 10);
  const std::size_t dir_size = le32(zip, end + 12);
  const std::size_t dir_offset = le32(zip, end + 16);
  if (count > kMaxEntries) return zip_error("too many entries");
  if (dir_offset > end || dir_size > end - dir_offset) return zip_error("central directory out of bounds");
  std::vector<ZipEntry> entries;
  std::size_t at = dir_offset;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > end || le32(zip, at) != 0x02014b50) return zip_error("bad central directory entry");
    ZipEntry e;
    const std::uint16_t made_by = le16(zip, at + 4);
    e.method = le16(zip, at + 10);
    e.crc = le32(zip, at + 16);
    e.compressed = le32(zip, at + 20);
    e.size = le32(zip, at + 24);
    const std::size_t name_len = le16(zip, at + 28);
    const std::size_t extra_len = le16(zip, at + 30);
    const std::size_t comment_len = le16(zip, at + 32);
    const std::uint32_t external = le32(zip, at + 38);
    e.local_offset = le32(zip, at + 42);
    if (at + 46 + name_len + extra_len + comment_len > end) return zip_error("bad central directory entry");
    e.name = std::string(zip.substr(at + 46, name_len));
    // Unix-made entries carry their file type in the upper half of the external attributes.
    e.link = (made_by >> 8) == 3 && ((external >> 16) & kUnixTypeMask) == kUnixLink;
    entries.push_back(std::move(e));
    at += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

// Writes one entry into `file` as it comes out of the archive: a stored entry straight from the
// archive's bytes, a deflated one a piece at a time, stopping as soon as the output passes the
// size the entry records. Memory stays one piece, whatever size the archive claims.
base::Status write_entry(std::string_view zip, const ZipEntry& e, int file) {
  if (e.local_offset + 30 > zip.size() || le32(zip, e.local_offset) != 0x04034b50) return zip_error("bad local header");
  const std::size_t data = e.local_offset + 30 + le16(zip, e.local_offset + 26) + le16(zip, e.local_offset + 28);
  if (data > zip.size() || e.compressed > zip.size() - data) return zip_error("entry out of bounds");
  const std::string_view raw = zip.substr(data, e.compressed);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t written = 0;
  const auto put = [&](std::string_view bytes) -> base::Status {
    if (bytes.size() > e.size - written) return zip_error("entry larger than recorded");
    if (!base::write_all(file, bytes)) return base::fail(fmt::format("failed to write: {}", base::errno_text(errno)));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    written += bytes.size();
    return {};
  };
  if (e.method == 0) {
    TRY_STATUS(put(raw));
  } else if (e.method == 8) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return zip_error("inflater unavailable");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    std::vector<char> piece(kInflatePieceBytes);
    base::Status status;
    for (int rc = Z_OK; status && rc != Z_STREAM_END;) {
      z.next_out = reinterpret_cast<Bytef*>(piece.data());
      z.avail_out = static_cast<uInt>(piece.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        status = zip_error("corrupt deflate stream");
        break;
      }
      const std::size_t produced = piece.size() - z.avail_out;
      // Input used up without the stream's end: a truncated stream, not one that needs more room.
      if (rc == Z_OK && produced == 0 && z.avail_in == 0) status = zip_error("corrupt deflate stream");
      else status = put(std::string_view(piece.data(), produced));
    }
    inflateEnd(&z);
    TRY_STATUS(status);
  } else {
    return zip_error(fmt::format("compression method {} not supported", e.method));
  }
  if (written != e.size) return zip_error("entry size mismatch");
  if (crc != e.crc) return zip_error("checksum mismatch");
  return {};
}

// Opens (creating when missing) each folder of `parts` below `root`, never following a link.
base::Result<base::UniqueFd> open_parents(const fs::path& root, const std::vector<std::string>& parts) {
  base::UniqueFd current = storage::open_directory_nofollow(root);
  if (!current) return base::fail(fmt::format("cannot open {}: {}", root.string(), base::errno_text(errno)));
  for (const std::string& part : parts) {
    base::UniqueFd next = storage::open_or_create_dir_in_dir(current.get(), part);
    if (!next) return base::fail(fmt::format("cannot create folder {}: {}", part, base::errno_text(errno)));
    current = std::move(next);
  }
  return current;
}

std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t end = name.find_first_of("/\\", at);
    const std::string_view part = name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

base::Status write_new_file(int dir_fd, const std::string& name, std::string_view bytes, const fs::path& shown) {
  base::UniqueFd file = storage::create_new_in_dir(dir_fd, name, storage::kOwnerOnlyFileMode);
  if (!file) return base::fail(fmt::format("failed to create {}: {}", shown.string(), base::errno_text(errno)));
  if (!base::write_all(file.get(), bytes) || !storage::flush_file(file.get()))
    return base::fail(fmt::format("failed to write {}: {}", shown.string(), base::errno_text(errno)));
  return {};
}

// One archive entry as a new file; what was written of an entry that fails is removed again.
base::Status extract_entry(std::string_view zip, const ZipEntry& e, int dir_fd, const std::string& name,
                           const fs::path& shown) {
  base::UniqueFd file = storage::create_new_in_dir(dir_fd, name, storage::kOwnerOnlyFileMode);
  if (!file) return base::fail(fmt::format("failed to create {}: {}", shown.string(), base::errno_text(errno)));
  base::Status written = write_entry(zip, e, file.get());
  if (written && !storage::flush_file(file.get()))
    written = base::fail(fmt::format("failed to write {}: {}", shown.string(), base::errno_text(errno)));
  if (!written) (void)storage::remove_in_dir(dir_fd, name);
  return written;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

}  // namespace

base::Result<PackageKind> package_kind(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (b.size() >= 4 && (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv)))
    return PackageKind::kZip;
  if (b.size() >= 8 && starts("PK00PK\x03\x04"sv)) return PackageKind::kZip;
  if (b.size() >= 2 && starts("MZ")) return PackageKind::kNsis;
  if (b.size() >= 8 && starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::kMsi;
  return base::fail(std::string("invalid updater binary format"));
}

std::string quote_nsis_argument(std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == '"') out.append(backslashes + 1, '\\');
    backslashes = 0;
    out += c;
  }
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string quote_msi_property(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  std::string text;
  for (const char c : arg) text += c == '"' ? std::string("\"\"\"\"") : std::string(1, c);
  const auto eq = text.find('=');
  if (text.starts_with("-") && eq != std::string::npos)
    return text.substr(0, eq) + "=\"\"" + text.substr(eq + 1) + "\"\"";
  return "\"\"" + text + "\"\"";
}

InstallerCommand installer_command(PackageKind kind, const fs::path& installer, const CommandInputs& in) {
  InstallerCommand command;
  const InstallMode mode = in.config.install_mode;
  if (kind == PackageKind::kMsi) {
    command.program = in.system_root ? fs::path(*in.system_root + "\\System32\\msiexec.exe") : fs::path("msiexec.exe");
    command.parameters = {"/i", "\"" + installer.string() + "\"",
                          mode == InstallMode::kBasicUi ? "/qb+" : mode == InstallMode::kQuiet ? "/quiet" : "/passive",
                          "/promptrestart"};
    command.parameters.insert(command.parameters.end(), in.config.installer_args.begin(), in.config.installer_args.end());
    if (in.relaunch) {
      std::vector<std::string> quoted;
      for (const auto& a : in.own_arguments) quoted.push_back(quote_msi_property(a));
      command.parameters.push_back("AUTOLAUNCHAPP=True");
      command.parameters.push_back("LAUNCHAPPARGS=\"" + join(quoted) + "\"");
    }
    return command;
  }
  command.program = installer;
  if (mode == InstallMode::kQuiet) command.parameters.push_back("/S");
  if (mode == InstallMode::kPassive) command.parameters.push_back("/P");
  command.parameters.push_back("/UPDATE");
  if (in.relaunch) {
    if (mode != InstallMode::kBasicUi) command.parameters.push_back("/R");
    command.parameters.push_back("/ARGS");
    for (const auto& a : in.own_arguments) command.parameters.push_back(quote_nsis_argument(a));
  }
  command.parameters.insert(command.parameters.end(), in.config.installer_args.begin(), in.config.installer_args.end());
  return command;
}

base::Result<fs::path> make_update_temp_dir(const fs::path& parent, std::string_view app_name, std::string_view version) {
  auto made = storage::create_fresh_private_dir(parent, fmt::format("{}-{}-updater-", app_name, version));
  if (!made) return base::fail(fmt::format("failed to create a temporary folder in {}: {}", parent.string(), made.error().text));
  return *made;
}

base::Status extract_zip(std::string_view archive, const fs::path& dir) {
  const std::vector<ZipEntry> entries = TRY(read_central_directory(archive));
  std::size_t total = 0;
  // Every entry is judged before the first byte is written.
  for (const ZipEntry& e : entries) {
    if (e.link) return zip_error(fmt::format("link entry {} refused", e.name));
    if (!safe_entry_name(e.name)) return zip_error(fmt::format("unsafe entry name {} refused", e.name));
    total += e.size;
    if (total > kMaxExtractedBytes) return zip_error("archive expands beyond the limit");
  }
  for (const ZipEntry& e : entries) {
    std::vector<std::string> parts = split_name(e.name);
    if (parts.empty()) continue;
    const bool folder = e.name.back() == '/' || e.name.back() == '\\';
    if (folder) {
      TRY(open_parents(dir, parts));
      continue;
    }
    const std::string leaf = parts.back();
    parts.pop_back();
    const base::UniqueFd parent = TRY(open_parents(dir, parts));
    TRY_STATUS(extract_entry(archive, e, parent.get(), leaf, dir / e.name));
  }
  return {};
}

base::Result<PreparedInstaller> prepare_installer(const InstallerEnv& env, const Update& release,
                                                  std::string_view package) {
  const PackageKind kind = TRY(package_kind(package));
  const fs::path work = TRY(make_update_temp_dir(env.temp_parent, env.app_name, release.version));
  fs::path installer;
  PackageKind installer_kind = kind;
  PreparedInstaller prepared;
  if (kind == PackageKind::kZip) {
    TRY_STATUS(extract_zip(package, work));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || entry.is_symlink() || (ext != ".exe" && ext != ".msi")) continue;
      installer = entry.path();
      installer_kind = ext == ".exe" ? PackageKind::kNsis : PackageKind::kMsi;
      break;
    }
    if (ec) return base::fail(ec.message());
    if (installer.empty()) return base::fail(std::string("binary for the current target not found in the archive"));
  } else {
    const std::string name =
        fmt::format("{}-{}-installer{}", env.app_name, release.version, kind == PackageKind::kMsi ? ".msi" : ".exe");
    base::UniqueFd dir = storage::open_directory_nofollow(work);
    if (!dir) return base::fail(fmt::format("cannot open {}: {}", work.string(), base::errno_text(errno)));
    installer = work / name;
    TRY_STATUS(write_new_file(dir.get(), name, package, installer));
    prepared.written = installer;
  }
  prepared.command =
      installer_command(installer_kind, installer,
                        CommandInputs{env.config, env.relaunch, env.launch.own_arguments(), env.launch.system_root()});
  return prepared;
}

base::Status launch_installer(const InstallerEnv& env, const PreparedInstaller& prepared) {
  const UpdaterLog log(env.log);
  const std::string parameters = join(prepared.command.parameters);
  log.debug(fmt::format("Executing updater {} with parameters: {}", prepared.command.program.string(), parameters));
  if (auto started = env.launch.start(prepared.command.program, parameters); !started) {
    if (prepared.written) {
      std::error_code ignored;
      fs::remove(*prepared.written, ignored);
    }
    return started;
  }
  // Only once the installer runs: a client whose installer did not start keeps its tray and its
  // single-instance socket.
  if (env.before_exit) {
    log.debug("running on_before_exit hook");
    env.before_exit();
  }
  env.launch.end_process(0);
  return {};
}

base::Status run_installer(const InstallerEnv& env, const Update& release, std::string_view package) {
  const PreparedInstaller prepared = TRY(prepare_installer(env, release, package));
  return launch_installer(env, prepared);
}

}  // namespace updates
