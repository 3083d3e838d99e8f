// The installer launch: package kinds, the command lines of each kind and mode, the quoting of
// the client's own arguments, and archives extracted only inside the fresh work folder.
#include "updates/installer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/fakes/installer_launch_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/resident_memory.h"
#include "updates/package.h"
#include "updates/testing_minisign.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct ZipItem {
  std::string name;
  std::string bytes;
  bool link = false;
  bool deflate = false;
  std::optional<std::uint32_t> claimed_size = std::nullopt;  // what the records say the entry expands to
};

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The raw deflate stream of `bytes`, as an archive entry carries it.
std::string deflated(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An archive of stored or deflated entries; a link entry is marked as a Unix symbolic link.
std::string make_zip(const std::vector<ZipItem>& items) {
  std::string out, central;
  for (const ZipItem& item : items) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(item.bytes.data()), static_cast<uInt>(item.bytes.size())));
    const std::string data = item.deflate ? deflated(item.bytes) : item.bytes;
    const std::uint32_t method = item.deflate ? 8 : 0;
    const auto compressed = static_cast<std::uint32_t>(data.size());
    const auto size = item.claimed_size.value_or(static_cast<std::uint32_t>(item.bytes.size()));
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, compressed), put32(out, size);
    put16(out, static_cast<std::uint32_t>(item.name.size())), put16(out, 0);
    out += item.name + data;
    put32(central, 0x02014b50);
    put16(central, 3u << 8 | 20), put16(central, 20), put16(central, 0), put16(central, method), put16(central, 0),
        put16(central, 0);
    put32(central, crc), put32(central, compressed), put32(central, size);
    put16(central, static_cast<std::uint32_t>(item.name.size())), put16(central, 0), put16(central, 0),
        put16(central, 0), put16(central, 0);
    put32(central, (item.link ? 0120777u : 0100644u) << 16);
    put32(central, offset);
    central += item.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(items.size())),
      put16(out, static_cast<std::uint32_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, central_offset), put16(out, 0);
  return out;
}

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Update release() {
  Update u;
  u.version = "3.0.4";
  return u;
}

TEST(InstallerLaunch, TellsThePackageKindByItsFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  };
  const Case cases[] = {
      {"PK\x03\x04rest"s, PackageKind::kZip}, {"PK\x05\x06"s, PackageKind::kZip}, {"PK\x07\x08"s, PackageKind::kZip},
      {"PK00PK\x03\x04"s, PackageKind::kZip}, {"MZ"s, PackageKind::kNsis},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, PackageKind::kMsi}, {"PK\x01\x02xx"s, std::nullopt},
      {"PK"s, std::nullopt},  {"M"s, std::nullopt}, {""s, std::nullopt}, {"\xD0\xCF\x11\xE0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = package_kind(c.bytes);
    if (c.kind) {
      ASSERT_TRUE(kind) << c.bytes;
      EXPECT_EQ(*kind, *c.kind) << c.bytes;
    } else {
      ASSERT_FALSE(kind) << c.bytes;
      EXPECT_EQ(kind.error().text, "invalid updater binary format");
    }
  }
}

TEST(InstallerLaunch, QuotesTheClientsArgumentsForEachKind) {
  const std::pair<std::string, std::string> nsis[] = {
      {"plain", "plain"},           {"", "\"\""},
      {"with blank", "\"with blank\""}, {"/flag", "\"/flag\""},
      {"C:\\a b\\", "\"C:\\a b\\\\\""}, {"say\"hi", "say\\\"hi"},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& [in, out] : nsis) EXPECT_EQ(quote_nsis_argument(in), out) << in;
  const std::pair<std::string, std::string> msi[] = {
      {"plain", "plain"},
      {"", "\"\"\"\""},
      {"-name=a value", "-name=\"\"a value\"\""},
      {"two words", "\"\"two words\"\""},
      {"q\"x", "\"\"q\"\"\"\"x\"\""},
  };
  for (const auto& [in, out] : msi) EXPECT_EQ(quote_msi_property(in), out) << in;
}

TEST(InstallerLaunch, BuildsEachKindsCommandLineForEachModeAndRelaunch) {
  UpdaterConfig config;
  config.installer_args = {"/extra"};
  const fs::path exe = "/tmp/w/app-3.0.4-installer.exe";
  const fs::path msi = "/tmp/w/app-3.0.4-installer.msi";
  const std::vector<std::string> own = {"--hidden", "a b"};
  auto line = [](const InstallerCommand& c) {
    std::string out = c.program.string() + " |";
    for (const auto& p : c.parameters) out += " " + p;
    return out;
  };
  EXPECT_EQ(line(installer_command(PackageKind::kNsis, exe, {config, true, own, std::nullopt})),
            exe.string() + " | /P /UPDATE /R /ARGS --hidden \"a b\" /extra");
  config.install_mode = InstallMode::kBasicUi;
  EXPECT_EQ(line(installer_command(PackageKind::kNsis, exe, {config, true, own, std::nullopt})),
            exe.string() + " | /UPDATE /ARGS --hidden \"a b\" /extra");
  config.install_mode = InstallMode::kQuiet;
  EXPECT_EQ(line(installer_command(PackageKind::kNsis, exe, {config, false, own, std::nullopt})),
            exe.string() + " | /S /UPDATE /extra");
  EXPECT_EQ(line(installer_command(PackageKind::kMsi, msi, {config, true, own, "C:\\Windows"})),
            "C:\\Windows\\System32\\msiexec.exe | /i \"" + msi.string() +
                "\" /quiet /promptrestart /extra AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--hidden \"\"a b\"\"\"");
  config.install_mode = InstallMode::kPassive;
  EXPECT_EQ(line(installer_command(PackageKind::kMsi, msi, {config, false, own, std::nullopt})),
            "msiexec.exe | /i \"" + msi.string() + "\" /passive /promptrestart /extra");
}

TEST(InstallerLaunch, AnArchiveIsRefusedWholeWhenAnyEntryCouldReachOutsideItsFolder) {
  platform::TempDir tmp;
  struct Case {
    const char* what;
    ZipItem bad;
  };
  const Case cases[] = {
      {"parent", {"../setup.exe", "MZ"}},
      {"nested parent", {"dir/../../setup.exe", "MZ"}},
      {"backslash parent", {"dir\\..\\..\\setup.exe", "MZ"}},
      {"absolute", {"/tmp/setup.exe", "MZ"}},
      {"drive", {"C:setup.exe", "MZ"}},
      {"link", {"setup.exe", "/etc/passwd", true}},
      {"device", {"NUL.exe", "MZ"}},
      {"device in a folder", {"docs/con.txt", "x"}},
      {"stream", {"setup.exe:payload", "MZ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = *make_update_temp_dir(tmp.path(), "app", "3.0.4");
    const auto status = extract_zip(make_zip({{"readme.txt", "first"}, c.bad}), work);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text.find("refused"), std::string::npos) << status.error().text;
    EXPECT_TRUE(tree(work).empty());
  }
  EXPECT_TRUE(tree(tmp.path()).size() == std::size(cases));
  // A damaged entry is found by its check sum.
  std::string damaged = make_zip({{"setup.exe", "MZ-installer"}});
  damaged[40] = 'X';  // inside the entry's bytes, after the 30-byte header and the name
  const fs::path work = *make_update_temp_dir(tmp.path(), "app", "3.0.4");
  EXPECT_FALSE(extract_zip(damaged, work));
}

// What Windows reads as a device or as another file's stream is no name to extract to.
TEST(InstallerLaunch, EntryNamesWindowsReadsAsDevicesOrStreamsAreUnsafe) {
  const std::pair<const char*, bool> cases[] = {
      {"setup.exe", true},          {"docs/readme.txt", true},     {"console.exe", true},
      {"nullsoft.exe", true},       {"com10.exe", true},           {"lpt.exe", true},
      {"comx.txt", true},           {"a..b.exe", true},            {"auxiliary/setup.exe", true},
      {"NUL.exe", false},           {"nul", false},                {"CON", false},
      {"con.txt", false},           {"Aux.tar.gz", false},         {"PRN", false},
      {"nul .exe", false},          {"COM1.exe", false},           {"lpt9", false},
      {"com0.msi", false},          {"COM\xC2\xB9.exe", false},     {"lpt\xC2\xB3", false},
      {"CONIN$", false},            {"conout$.log", false},        {"docs/NUL.exe", false},
      {"docs\\con", false},          {"setup.exe:stream", false},   {"setup.exe::$DATA", false},
      {"C:setup.exe", false},       {"docs/a:b", false},           {"../setup.exe", false},
      {"docs/../../x", false},      {"/setup.exe", false},         {"\\setup.exe", false},
      {"", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(safe_entry_name(name), safe) << name;
}

TEST(InstallerLaunch, DeflatedEntriesAreWrittenWholeAndAnEntryBeyondItsRecordsIsRemoved) {
  platform::TempDir tmp;
  std::string large;
  for (int i = 0; large.size() < 300'000; ++i) large += std::to_string(i * 7919) + ",";
  const fs::path work = *make_update_temp_dir(tmp.path(), "app", "3.0.4");
  ASSERT_TRUE(extract_zip(make_zip({{"setup.exe", "MZ" + large, false, true}, {"notes.txt", "n", false, true}}), work));
  EXPECT_EQ(read(work / "setup.exe"), "MZ" + large);
  EXPECT_EQ(read(work / "notes.txt"), "n");

  const std::pair<ZipItem, std::string> refused[] = {
      {{"setup.exe", "MZ" + large, false, true, 100'000}, "invalid Zip archive: entry larger than recorded"},
      {{"setup.exe", "MZ" + large, false, true, 400'000}, "invalid Zip archive: entry size mismatch"},
      {{"setup.exe", "MZ" + large, false, false, 100'000}, "invalid Zip archive: entry larger than recorded"},
  };
  for (const auto& [item, text] : refused) {
    SCOPED_TRACE(text);
    const fs::path again = *make_update_temp_dir(tmp.path(), "app", "3.0.4");
    const auto status = extract_zip(make_zip({{"readme.txt", "first"}, item}), again);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, text);
    EXPECT_EQ(tree(again), std::vector<std::string>{"readme.txt"});
  }
}

// The resident memory a child process adds to what it started with, while it runs `work`, and
// `work`'s answer as its exit code.
struct ChildRun {
  int code = -1;
  std::int64_t added_bytes = 0;
};
ChildRun run_in_child(const std::function<int()>& work) {
  const auto started = static_cast<std::int64_t>(platform::make_linux_resident_memory()->own_resident_bytes());
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, static_cast<std::int64_t>(usage.ru_maxrss) * 1024 - started};
}

// A small signed archive whose records claim a 1000 MiB installer: verified like any package,
// then refused, and at no point is memory taken for the size it claims.
TEST(InstallerLaunch, AnArchiveThatClaimsAHugeEntryCostsNoMoreMemoryThanItsBytes) {
  platform::TempDir tmp;
  const std::string zip =
      make_zip({{"setup.exe", "MZ" + std::string(200, '\0'), false, true, std::uint32_t{1000} * 1024 * 1024}});
  ASSERT_LT(zip.size(), 300u);
  const testing::MinisignSigner signer;
  const PackageTrust trust{signer.public_key(), "3.0.3"};
  const std::string signature = signer.sign(zip, "timestamp:1\tfile:setup.zip\tversion:3.0.4");
  const UpdaterConfig config;
  const auto run = run_in_child([&] {
    if (!verify_package(trust, base::crypto::as_bytes(zip), signature, "3.0.4")) return 1;
    platform::FakeInstallerLaunch launch;
    const auto prepared = prepare_installer(InstallerEnv{config, "app", tmp.path(), launch, true}, release(), zip);
    if (prepared) return 2;
    return prepared.error().text == "invalid Zip archive: entry size mismatch" ? 0 : 3;
  });
  EXPECT_EQ(run.code, 0);
  EXPECT_LT(run.added_bytes, std::int64_t{64} * 1024 * 1024);
}

TEST(InstallerLaunch, StartsTheWrittenInstallerFromAFreshPrivateFolderAndEndsTheProcess) {
  platform::TempDir tmp;
  platform::FakeInstallerLaunch launch;
  launch.arguments = {"--minimized"};
  UpdaterConfig config;
  engine::ConnectionLog log;
  // The clean-up before exit runs once the installer has started, before the process ends.
  std::vector<std::string> at_clean_up;
  const InstallerEnv env{config, "岚帆加速器", tmp.path(), launch, true, [&] {
                           at_clean_up.push_back(std::to_string(launch.starts().size()) + " started, " +
                                                 (launch.exit_code() ? "ended" : "running"));
                         },
                         &log};
  ASSERT_TRUE(run_installer(env, release(), "MZ-nsis-installer"));
  EXPECT_EQ(at_clean_up, std::vector<std::string>{"1 started, running"});
  ASSERT_EQ(launch.starts().size(), 1u);
  const auto start = launch.starts()[0];
  EXPECT_EQ(start.program.filename(), "岚帆加速器-3.0.4-installer.exe");
  EXPECT_EQ(start.program.parent_path().parent_path(), tmp.path());
  EXPECT_TRUE(start.program.parent_path().filename().string().starts_with("岚帆加速器-3.0.4-updater-"));
  EXPECT_EQ(start.program.parent_path().filename().string().size(), std::string("岚帆加速器-3.0.4-updater-").size() + 6);
  EXPECT_EQ(fs::status(start.program.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read(start.program), "MZ-nsis-installer");
  EXPECT_EQ(start.parameters, "/P /UPDATE /R /ARGS --minimized");
  EXPECT_EQ(launch.exit_code(), 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=info msg=\"[updater] Executing updater " + start.program.string() +
                          " with parameters: /P /UPDATE /R /ARGS --minimized\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" level=info msg=\"[updater] running on_before_exit hook\""), std::string::npos) << lines[1];

  // An archive: its first top-level .exe or .msi, exact lower-case extension, subfolders not searched.
  platform::FakeInstallerLaunch zip_launch;
  const InstallerEnv zip_env{config, "app", tmp.path(), zip_launch, false};
  ASSERT_TRUE(run_installer(zip_env, release(),
                            make_zip({{"docs/", ""}, {"docs/inner.exe", "MZ"}, {"notes.txt", "n"}, {"setup.msi", "MSI"}})));
  ASSERT_EQ(zip_launch.starts().size(), 1u);
  EXPECT_EQ(zip_launch.starts()[0].program, "msiexec.exe");
  EXPECT_NE(zip_launch.starts()[0].parameters.find("setup.msi\" /passive /promptrestart"), std::string::npos);

  const std::pair<std::string, std::string> refused[] = {
      {make_zip({{"SETUP.EXE", "MZ"}, {"sub/setup.exe", "MZ"}}), "binary for the current target not found in the archive"},
      {make_zip({{"../setup.exe", "MZ"}}), "invalid Zip archive: unsafe entry name ../setup.exe refused"},
      {"PKnot a zip", "invalid updater binary format"},
      {"X", "invalid updater binary format"},
  };
  for (const auto& [package, text] : refused) {
    platform::FakeInstallerLaunch none;
    const auto status = run_installer(InstallerEnv{config, "app", tmp.path(), none, true}, release(), package);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().text, text);
    EXPECT_TRUE(none.starts().empty());
    EXPECT_FALSE(none.exit_code());
  }
}

TEST(InstallerLaunch, AFailedStartRemovesTheWrittenInstallerAndDoesNotEndTheProcess) {
  platform::TempDir tmp;
  platform::FakeInstallerLaunch launch;
  launch.refuse = true;
  UpdaterConfig config;
  bool cleaned_up = false;
  EXPECT_FALSE(run_installer(InstallerEnv{config, "app", tmp.path(), launch, true, [&] { cleaned_up = true; }},
                             release(), "MZ-nsis"));
  // The client goes on: it keeps what the clean-up before exit would have removed.
  EXPECT_FALSE(cleaned_up);
  ASSERT_EQ(launch.starts().size(), 1u);
  EXPECT_FALSE(fs::exists(launch.starts()[0].program));
  EXPECT_FALSE(launch.exit_code());
}

}  // namespace
}  // namespace updates
