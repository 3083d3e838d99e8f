// Test helper: a second process that builds its route state from the account store alone and
// resolves an origin, printing what it restored as one JSON line.
//   route_cache_probe <network-entrances.cache path> <default origin> <test authority file>
#include <iostream>

#include "base/clock.h"
#include "base/json.h"
#include "operator/account_client.h"
#include "operator/constants.h"
#include "operator/network_routes.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  op::RouteState routes(op::RouteConfig{argv[2], std::string(op::kApplicationId), ""}, base::system_clock());
  routes.init(argv[1]);
  const auto restored = routes.snapshot();
  transport::HttpsClientSettings settings = op::operator_client_settings(true);
  settings.test_trust_file = argv[3];
  auto client = transport::HttpsClient::create(settings);
  if (!client) return 3;
  const std::string origin = routes.resolve_api_origin(**client, std::nullopt);
  nlohmann::json out{{"pinned_key", restored.pinned_key},
                     {"has_decryption_key", restored.has_decryption_key},
                     {"content", restored.content},
                     {"origin", origin}};
  std::cout << base::json::dump(out) << std::endl;
  return 0;
}
