#include "operator/device.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "operator/constants.h"
#include "operator/entrance_fixtures.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha_hex(const std::string& text) {
  auto d = base::crypto::sha256(base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return base::hex_encode(std::span<const std::uint8_t>(d));
}

platform::ProgramResult reg_output(std::string out, std::uint32_t code = 0) {
  return platform::ProgramResult{code, false, std::move(out), {}, false};
}

TEST(DeviceValues, MachineKeyFromRegOutput) {
  const std::string guid_line =
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
      "    MachineGuid    REG_SZ    4C4C4544-0042-3010-8052-B4C04F4B4E32\r\n\r\n";
  const std::string expected = sha_hex("device-v1:" + kApp + ":windows:4c4c4544-0042-3010-8052-b4c04f4b4e32");
  EXPECT_EQ(machine_key_from_reg(reg_output(guid_line), kApp), expected);
  EXPECT_EQ(machine_key_from_reg(reg_output("MachineGuid REG_DWORD 0x1\r\n"), kApp), "");
  EXPECT_EQ(machine_key_from_reg(reg_output(guid_line, 1), kApp), "");
  EXPECT_EQ(machine_key_from_reg(reg_output("MachineGuid REG_SZ 0123456789abcde\n"), kApp), "");
  EXPECT_EQ(machine_key_from_reg(reg_output("MachineGuid REG_SZ 0123456789abcdef\n"), kApp).size(), 64u);
  EXPECT_EQ(machine_key_from_reg(reg_output("MachineGuid REG_SZ \xff\xfe-0123456789abcdef\n"), kApp), "");
  platform::ProgramResult killed{std::nullopt, true, guid_line, {}, false};
  EXPECT_EQ(machine_key_from_reg(killed, kApp), "");
}

TEST(DeviceValues, SystemTextsAreCleanedAndCut) {
  EXPECT_EQ(clean_system_text("\r\nMicrosoft Windows [Version 10.0.22631.4460]\r\n", 128),
            "Microsoft Windows [Version 10.0.22631.4460]");
  EXPECT_EQ(clean_system_text(std::string(150, 'n'), 100), std::string(100, 'n'));
  EXPECT_EQ(clean_system_text("a\tb\x7f" "c\xc2\x85" "d", 100), "abcd");
  EXPECT_EQ(clean_system_text("名字\xff", 100), "名字\xef\xbf\xbd");
  EXPECT_EQ(model_and_chip(R"({"model":" XPS 13 ","chip":"Intel(R) Core(TM) i7"})"),
            (std::pair<std::string, std::string>{"XPS 13", "Intel(R) Core(TM) i7"}));
  EXPECT_EQ(model_and_chip(R"({"model":null,"chip":5})"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(model_and_chip("Get-CimInstance : Access denied"), (std::pair<std::string, std::string>{}));
}

struct DeviceWorld {
  explicit DeviceWorld(std::optional<std::string> name = "DESK-01") : name_value(std::move(name)) {}
  DeviceIdentity make(platform::SystemPrograms& with, std::chrono::milliseconds limit = 1s) {
    return DeviceIdentity(DeviceDeps{&paths, &with, [this](std::string_view) { return name_value; }, &random, &clock,
                                     kApp, limit});
  }
  fs::path id_file() const { return tmp.path() / "data" / "installation-id"; }

  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  platform::FakeSystemPrograms programs;
  base::FakeRandom random{7};
  base::FakeClock clock;
  std::optional<std::string> name_value;
};

TEST(DeviceIdentity, InstallationIdIsCreatedKeptOrReplaced) {
  DeviceWorld w;
  auto identity = w.make(w.programs);
  auto first = identity.device_descriptor();
  ASSERT_TRUE(first) << first.error().text;
  const std::string id = (*first)["installation"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(base::hex_decode(id));
  EXPECT_EQ(*storage::read_file_nofollow(w.id_file()), id);
  EXPECT_EQ((*identity.device_descriptor())["installation"], id);

  for (std::string stored : {id.substr(1), id + "\n"}) {
    ASSERT_TRUE(storage::write_file_atomic(w.id_file(), stored));
    auto replaced = w.make(w.programs).device_descriptor();
    ASSERT_TRUE(replaced);
    EXPECT_NE((*replaced)["installation"], stored);
    EXPECT_EQ((*replaced)["installation"].get<std::string>().size(), 64u);
  }
  const std::string odd(64, 'z');
  ASSERT_TRUE(storage::write_file_atomic(w.id_file(), odd));
  EXPECT_EQ((*w.make(w.programs).device_descriptor())["installation"], odd);

  fs::remove(w.id_file());
  w.random.set_failing(true);
  auto failed = w.make(w.programs).device_descriptor();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "无法创建设备标识");
}

TEST(DeviceIdentity, SystemProgramsRunOnceWithTheirArgumentsAndLimit) {
  DeviceWorld w("   ");
  w.programs.results["cmd.exe"] = reg_output("\r\nMicrosoft Windows [Version 10.0.22631.4460]\r\n");
  w.programs.results["powershell.exe"] = reg_output(R"({"model":"XPS 13","chip":"i7"})", 1);
  w.programs.start_failures["reg.exe"] = true;
  auto identity = w.make(w.programs, 700ms);
  auto d = identity.device_descriptor();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (nlohmann::json{{"installation", (*d)["installation"]}, {"machine_key", ""}, {"name", "windows desktop"},
                                {"os_version", "Microsoft Windows [Version 10.0.22631.4460]"},
                                {"device_model", "XPS 13"}, {"chip", "i7"}, {"client_kind", "native"},
                                {"platform", "windows"}, {"architecture", "x86_64"}, {"version", "3.0.3"}}));
  ASSERT_TRUE(identity.device_descriptor());
  ASSERT_EQ(w.programs.calls.size(), 3u);
  EXPECT_EQ(w.programs.calls[0].args, (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography",
                                                                 "/v", "MachineGuid", "/reg:64"}));
  EXPECT_EQ(w.programs.calls[2].args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", std::string(kModelScript)}));
  for (const auto& c : w.programs.calls) EXPECT_EQ(c.time_limit, 700ms);
}

TEST(DeviceIdentity, AHangingProgramIsKilledAtItsLimit) {
  DeviceWorld w;
  const fs::path bin = w.tmp.path() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"reg.exe", "cmd.exe", "powershell.exe"}) {
    std::ofstream(bin / name) << (std::string(name) == "powershell.exe" ? "#!/bin/sh\nsleep 30\n" : "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  auto programs = platform::make_system_programs(bin);
  auto identity = w.make(*programs, 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto d = identity.device_descriptor();
  ASSERT_TRUE(d) << d.error().text;
  // Far short of the 30 s the program hangs, far past the limit on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ((*d)["device_model"], "");
  EXPECT_EQ((*d)["chip"], "");
}

TEST(DeviceIdentity, FullReportEveryHour) {
  DeviceWorld w;
  auto identity = w.make(w.programs);
  EXPECT_TRUE(identity.full_report_due());
  identity.note_report_accepted();
  EXPECT_FALSE(identity.full_report_due());
  w.clock.advance(59min);
  identity.note_report_accepted();  // a compact one: the hour keeps running
  EXPECT_FALSE(identity.full_report_due());
  w.clock.advance(1min);
  EXPECT_TRUE(identity.full_report_due());
}

}  // namespace
}  // namespace op
