#include "platform/system_programs.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/atomic_file.h"
#include "base/process.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

void write_script(const fs::path& path, const std::string& body) {
  ASSERT_TRUE(storage::write_file_atomic(path, "#!/bin/sh\n" + body + "\n", 0700));
}

// The shared libraries an executable names (its DT_NEEDED entries), read from its program headers;
// none for a static program.
std::vector<std::string> needed_libraries(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr eh{};
  if (bytes.size() < sizeof eh) return {"<not an ELF file>"};
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return {"<not an ELF file>"};
  std::vector<Elf64_Phdr> headers(eh.e_phnum);
  for (std::size_t i = 0; i < headers.size(); ++i)
    std::memcpy(&headers[i], bytes.data() + eh.e_phoff + i * eh.e_phentsize, sizeof(Elf64_Phdr));
  auto file_offset = [&](Elf64_Addr addr) -> std::size_t {
    for (const auto& h : headers)
      if (h.p_type == PT_LOAD && addr >= h.p_vaddr && addr < h.p_vaddr + h.p_filesz) return addr - h.p_vaddr + h.p_offset;
    return 0;
  };
  std::vector<Elf64_Dyn> dynamic;
  for (const auto& h : headers) {
    if (h.p_type != PT_DYNAMIC) continue;
    for (std::size_t off = h.p_offset; off + sizeof(Elf64_Dyn) <= h.p_offset + h.p_filesz; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d{};
      std::memcpy(&d, bytes.data() + off, sizeof d);
      if (d.d_tag == DT_NULL) break;
      dynamic.push_back(d);
    }
  }
  std::size_t strtab = 0;
  for (const auto& d : dynamic)
    if (d.d_tag == DT_STRTAB) strtab = file_offset(d.d_un.d_ptr);
  std::vector<std::string> names;
  for (const auto& d : dynamic)
    if (d.d_tag == DT_NEEDED) names.emplace_back(bytes.c_str() + strtab + d.d_un.d_val);
  return names;
}

class SystemProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    programs_ = make_system_programs(default_system_programs_dir().value());
  }
  ProgramResult run(std::string_view name, std::vector<std::string> args) {
    ProgramRun r;
    r.args = std::move(args);
    auto result = programs_->run(name, r);
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    return result.value_or(ProgramResult{});
  }
  std::unique_ptr<SystemPrograms> programs_;
};

TEST_F(SystemProgramsTest, EveryTableEntryHasAnAbsoluteStandIn) {
  for (const auto& p : system_program_table()) {
    auto path = programs_->locate(p.windows_name);
    ASSERT_TRUE(path) << p.windows_name << ": " << path.error().text;
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), p.windows_name);
  }
  EXPECT_THAT(programs_->locate("calc.exe").error().text, HasSubstr("unknown system program"));
  EXPECT_FALSE(make_system_programs("relative/dir")->locate("sc.exe"));
}

// The client and its service start these tools every few seconds (the route table every two), so
// each must load what a small tool loads: none of the storage, crypto, Unicode or IDN libraries
// the client itself links.
TEST_F(SystemProgramsTest, StandInsLoadOnlyTheLibrariesASmallToolNeeds) {
  for (const auto& p : system_program_table()) {
    auto path = programs_->locate(p.windows_name);
    ASSERT_TRUE(path) << p.windows_name;
    auto names = needed_libraries(*path);
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("<not an ELF file>"))) << p.windows_name;
    for (const auto& name : names) {
      for (const char* heavy : {"libcrypto", "libssl", "libicu", "libidn2", "libunistring", "libboost"})
        EXPECT_THAT(name, ::testing::Not(HasSubstr(heavy))) << p.windows_name;
    }
  }
}

TEST_F(SystemProgramsTest, TheSearchPathIsNeverConsulted) {
  TempDir dir;
  write_script(dir / "sc.exe", "echo impostor; exit 0");
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  auto located = programs_->locate("sc.exe");
  auto r = run("sc.exe", {"query", "no-such-service-here"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(located);
  EXPECT_NE(located->parent_path(), dir.path());
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("impostor")));
}

TEST_F(SystemProgramsTest, StandInsPrintTheWindowsFormats) {
  auto ver = run("cmd.exe", {"/C", "ver"});
  EXPECT_EQ(ver.exit_code, 0u);
  EXPECT_THAT(ver.out, ::testing::MatchesRegex("\n[A-Za-z]+ \\[Version [^]]+\\]\n"));
  EXPECT_EQ(run("cmd.exe", {"/C", "dir"}).exit_code, 1u);

  auto model = run("powershell.exe",
                   {"-NoProfile", "-NonInteractive", "-Command",
                    "@{model=(Get-CimInstance Win32_ComputerSystem).Model;chip=(Get-CimInstance Win32_Processor | "
                    "Select-Object -First 1).Name} | ConvertTo-Json -Compress"});
  EXPECT_EQ(model.exit_code, 0u);
  auto doc = nlohmann::json::parse(model.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << model.out;
  EXPECT_TRUE(doc["model"].is_string());
  EXPECT_TRUE(doc["chip"].is_string());
  EXPECT_EQ(run("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", "Remove-Item C:\\"}).exit_code, 1u);

  EXPECT_EQ(run("explorer.exe", {"shell:startup"}).exit_code, 1u);
  EXPECT_EQ(run("rundll32.exe", {"url.dll,FileProtocolHandler", "http://example.com/"}).exit_code, 1u);
}

TEST_F(SystemProgramsTest, WideWindowsExitCodesSurviveTheEightBitStatus) {
  TempDir dir;
  ASSERT_TRUE(storage::write_file_atomic(dir / "package.msi", "msi"));
  EXPECT_EQ(run("msiexec.exe", {"/i", "\"" + (dir / "package.msi").string() + "\"", "/passive", "/promptrestart",
                                "AUTOLAUNCHAPP=True"})
                .exit_code,
            0u);
  EXPECT_EQ(run("msiexec.exe", {"/i", (dir / "missing.msi").string(), "/passive"}).exit_code, 1619u);
  EXPECT_EQ(run("msiexec.exe", {"/x", "y"}).exit_code, 1639u);
}

TEST_F(SystemProgramsTest, HangingProgramIsKilledAtItsLimit) {
  TempDir dir;
  write_script(dir / "netstat.exe", "echo partial; exec sleep 100");
  auto programs = make_system_programs(dir.path());
  ProgramRun r;
  r.args = {"-rn"};
  // Long enough for a loaded machine to run the echo before the limit; the bound below is far
  // short of the program's own 100 s and far past the limit.
  r.time_limit = 3s;
  auto start = std::chrono::steady_clock::now();
  auto result = programs->run("netstat.exe", r);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->exit_code);
  EXPECT_EQ(result->out, "partial\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(LinkLauncherTest, OpensOnlyHttpsLinksAsOneArgument) {
  base::ignore_sigpipe();
  TempDir dir;
  auto record = dir / "opened";
  write_script(dir / "opener", "printf '%s|' \"$@\" > " + record.string());
  auto launcher = make_link_launcher(dir / "opener");
  const std::string url = "https://pay.example.com/order?id=1&x=$(id)";
  ASSERT_TRUE(launcher->open_https(url));
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    got = storage::read_file_nofollow(record).value_or("");
  }
  EXPECT_EQ(got, url + "|");

  for (const char* bad : {"http://example.com/", "https://", "https://a b", "https://a\nb", "file:///etc/passwd",
                          "HTTPS://example.com", "javascript:alert(1)"})
    EXPECT_FALSE(launcher->open_https(bad)) << bad;
  EXPECT_FALSE(make_link_launcher("/nonexistent/xdg-open")->open_https("https://example.com/"));
}

TEST(FakeSystemProgramsTest, RecordsCallsAndAnswersFromItsScript) {
  FakeSystemPrograms fake;
  fake.results["sc.exe"] = ProgramResult{1060, false, "", "", false};
  fake.start_failures["reg.exe"] = true;
  ProgramRun r;
  r.args = {"query", "svc"};
  EXPECT_EQ(fake.run("sc.exe", r)->exit_code, 1060u);
  EXPECT_FALSE(fake.run("reg.exe", r));
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].args, (std::vector<std::string>{"query", "svc"}));
}

}  // namespace
}  // namespace platform
