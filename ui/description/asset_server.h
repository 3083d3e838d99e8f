#pragma once
// Answers the web view's requests at the application's own origin from the embedded asset table:
// fallbacks for front-end routes, decompression, the media type, and on HTML pages the content
// security policy with fresh nonces and the script hashes.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ui/description/asset_table.h"
#include "ui/description/csp.h"

namespace ui::description {

struct AssetResponse {
  std::string key;   // the table key that was served
  std::string body;  // decompressed
  // Header map sent with the answer; Content-Type is always one of them.
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(std::string_view name) const;
};

using LogSink = std::function<void(std::string_view line)>;

// `path` is the path part of the request address ("/", "/assets/app.js", percent-encoded as
// received). Fails only when neither the path nor "/index.html" is in the table.
base::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view policy,
                                        std::string_view path, const NonceSource& nonce,
                                        const LogSink& log);

// Media type from the file name, and from the content when the name tells nothing.
std::string media_type(std::string_view key, std::string_view content);

base::Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace ui::description
