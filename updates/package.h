#pragma once
// The check every package passes before it is stored or installed: signed with the build's key,
// signed for exactly the announced version, and that version newer than the running client.
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"

namespace updates {

struct PackageTrust {
  std::string public_key;       // base64 of a minisign public-key file (the build setting)
  std::string running_version;  // the product version of the build
};

// Pure computation on memory; a large package belongs on a blocking worker.
base::Status verify_package(const PackageTrust& trust, base::crypto::ByteView package, std::string_view signature,
                            std::string_view announced_version);

}  // namespace updates
