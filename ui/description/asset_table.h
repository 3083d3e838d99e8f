#pragma once
// The embedded front end: every file of the built web front end, keyed by its absolute path
// ("/index.html", "/assets/app.js"), with its Brotli-compressed body, plus the script hashes the
// content security policy needs. Tables are generated at build time by asset_table_gen.
#include <span>
#include <string_view>

namespace ui::description {

struct Asset {
  std::string_view key;   // absolute path inside the front end's output, leading "/"
  std::string_view body;  // Brotli-compressed file content
};

// Hashes of the inline scripts and styles of one HTML page.
struct PageHashes {
  std::string_view page;  // key of the page, e.g. "/index.html"
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by key (byte order), keys unique
  // One "'sha256-…'" source per script file (.js and .mjs) of the build.
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageHashes> pages;  // sorted by page key

  const Asset* find(std::string_view key) const;
  const PageHashes* page_hashes(std::string_view page) const;
};

}  // namespace ui::description
