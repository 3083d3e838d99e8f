// The page's command bodies: the first line names the command, the rest is the body the page
// sends. Every argument of an accepted body has its row's type (a record the C++ type its row
// names, made by the record's own reader), and a refused body names the argument and the command.
#include <string>

#include "app/command_args.h"
#include "app/command_table.h"
#include "app/testing/table_readers.h"
#include "base/json.h"
#include "base/testing/fuzz.h"

namespace {

void check_value(const app::ArgSpec& arg, const app::ArgValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    FUZZ_CHECK(arg.optional);
    return;
  }
  switch (arg.type) {
    case app::ArgType::kText:
      FUZZ_CHECK(std::holds_alternative<std::string>(value));
      break;
    case app::ArgType::kEngine: {
      const auto* engine = std::get_if<std::string>(&value);
      FUZZ_CHECK(engine && (*engine == "pelk" || *engine == "mihomo" || *engine == "sing-box"));
      break;
    }
    case app::ArgType::kQuickMode:
      FUZZ_CHECK(std::holds_alternative<std::string>(value) && std::get<std::string>(value) == "quick");
      break;
    case app::ArgType::kFlag:
      FUZZ_CHECK(std::holds_alternative<bool>(value));
      break;
    case app::ArgType::kU64:
      FUZZ_CHECK(std::holds_alternative<std::uint64_t>(value));
      break;
    case app::ArgType::kJson:
      FUZZ_CHECK(std::holds_alternative<nlohmann::json>(value));
      break;
    case app::ArgType::kRecord: {
      const auto* record = std::get_if<std::any>(&value);
      FUZZ_CHECK(record && record->type() == *app::record_info(arg.record).type);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = base::fuzz::text_of(data, size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const app::CommandSpec* spec = app::find_command(input.substr(0, newline));
  if (spec == nullptr) return 0;
  auto body = base::json::parse(input.substr(newline + 1));
  if (!body) return 0;
  auto call = app::read_arguments(*spec, app::ArgumentBody(*body), "main", app::testing::table_readers(*spec));
  if (!call) {
    const std::string& why = call.error().text;
    FUZZ_CHECK(why.starts_with("invalid args `"));
    FUZZ_CHECK(why.find(std::string("for command `") + std::string(spec->name) + "`: ") != std::string::npos);
    return 0;
  }
  for (std::size_t i = 0; i < spec->args.size(); ++i) check_value(spec->args[i], call->value_at(i));
  return 0;
}
