// corvane_page_policy: prints the content security policy the program serves with its page, as
// the application description carries it and the asset server extends it for an HTML page, given
// the page's script hashes ("'sha256-…'") as arguments. The browser tests serve the built front end
// under this policy, so a change to the program's policy reaches them.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ui/description/asset_table.h"
#include "ui/description/csp.h"
#include "ui/description/description.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> scripts(argv + 1, argv + argc);
  const ui::description::AssetTable no_assets{};
  auto description = ui::description::build_description(no_assets);
  if (!description) {
    std::fprintf(stderr, "corvane_page_policy: %s\n", description.error().text.c_str());
    return 1;
  }
  std::string page;  // no placeholders, so no nonces
  const ui::description::HashSources hashes{scripts, {}, {}};
  const std::string policy = ui::description::policy_for_page(
      description->content_security_policy, page, hashes, [] { return std::uint64_t{0}; });
  std::printf("%s\n", policy.c_str());
  return 0;
}
