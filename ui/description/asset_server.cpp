/*
 * Turns a request path into a response built from an in-memory table of Brotli-compressed files.
 * serve_asset normalises the path, looks it up with a short list of fallbacks, decompresses the
 * match and derives the headers from the result. The order matters: the media type may depend on
 * the decompressed bytes, and building the policy for an .html key fills nonce placeholders in the
 * body itself. No state is kept between calls; the table, nonce source and log sink come from the
 * caller.
 */
#include "ui/description/asset_server.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <strings.h>

#include <brotli/decode.h>

#include "base/url.h"

namespace ui::description {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Compared with the end of the lowered key, dot included, so "/a.woff2" does not hit ".woff" and
// "/a.mjs" does not hit ".js". The order of the entries therefore has no effect.
constexpr std::array kExtensionTypes = {
    ExtensionType{".html", "text/html"},         ExtensionType{".htm", "text/html"},
    ExtensionType{".js", "text/javascript"},     ExtensionType{".mjs", "text/javascript"},
    ExtensionType{".css", "text/css"},           ExtensionType{".json", "application/json"},
    ExtensionType{".map", "application/json"},   ExtensionType{".webp", "image/webp"},
    ExtensionType{".png", "image/png"},          ExtensionType{".jpg", "image/jpeg"},
    ExtensionType{".jpeg", "image/jpeg"},        ExtensionType{".gif", "image/gif"},
    ExtensionType{".svg", "image/svg+xml"},      ExtensionType{".ico", "image/vnd.microsoft.icon"},
    ExtensionType{".avif", "image/avif"},        ExtensionType{".mp3", "audio/mpeg"},
    ExtensionType{".wav", "audio/wav"},          ExtensionType{".ogg", "audio/ogg"},
    ExtensionType{".mp4", "video/mp4"},          ExtensionType{".webm", "video/webm"},
    ExtensionType{".woff", "font/woff"},         ExtensionType{".woff2", "font/woff2"},
    ExtensionType{".ttf", "font/ttf"},           ExtensionType{".otf", "font/otf"},
    ExtensionType{".wasm", "application/wasm"},  ExtensionType{".txt", "text/plain"},
    ExtensionType{".pdf", "application/pdf"},    ExtensionType{".xml", "application/xml"},
};

std::string sniff(std::string_view content) {
  auto has = [&](std::size_t at, std::string_view magic) {
    // The size test comes first so that short content is a plain mismatch; substr would throw for
    // an offset past the end.
    return content.size() >= at + magic.size() && content.substr(at, magic.size()) == magic;
  };
  if (has(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (has(0, "\xff\xd8\xff")) return "image/jpeg";
  if (has(0, "GIF87a") || has(0, "GIF89a")) return "image/gif";
  // RIFF is a container shared with formats such as WAV, so the form type at offset 8, after the
  // tag and a four-byte length, has to decide.
  if (has(0, "RIFF") && has(8, "WEBP")) return "image/webp";
  if (has(0, "%PDF-")) return "application/pdf";
  if (has(0, "ID3")) return "audio/mpeg";
  // The length is explicit because the literal starts with a NUL; without it the view would be
  // empty and would match any content.
  if (has(0, std::string_view("\0asm", 4))) return "application/wasm";
  std::size_t i = 0;
  while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
  // 14 is the length of "<!doctype html", the longest prefix tested. For content that is all
  // whitespace, i equals the size and substr gives an empty string.
  std::string start(content.substr(i, 14));
  for (auto& c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (starts_with(start, "<!doctype html") || starts_with(start, "<html")) return "text/html";
  return "application/octet-stream";
}

std::string with_charset(std::string type) {
  if (starts_with(type, "text/")) type += ";charset=utf-8";
  return type;
}

}  // namespace

std::string AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths are checked first because strncasecmp compares only k.size() characters and a
    // string_view need not end in NUL.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::string media_type(std::string_view key, std::string_view content) {
  std::string lowered(key);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [extension, type] : kExtensionTypes) {
    if (ends_with(lowered, extension)) return with_charset(std::string(type));
  }
  return with_charset(sniff(content));
}

base::Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return base::fail("brotli decoder unavailable");
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t available_in = compressed.size();
  std::array<std::uint8_t, 64 * 1024> buffer{};
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    // The decoder advances next_in and lowers available_in, so each round resumes where the last
    // one stopped. Input that ends early gives NEEDS_MORE_INPUT, which leaves the loop and is
    // reported as corrupt.
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Released before the result is examined, so the success and the failure return both free the
  // decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return base::fail("corrupt compressed asset");
  return out;
}

base::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view policy,
                                        std::string_view path, const NonceSource& nonce,
                                        const LogSink& log) {
  // Decoding comes before the slashes are trimmed, so an encoded slash at either end is trimmed
  // too. "/guide/" becomes "guide", and "///" becomes empty and then "index.html".
  std::string name = base::percent_decode(path);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) name = "index.html";

  const std::string requested = "/" + name;
  const Asset* asset = table.find(requested);
  if (asset == nullptr) {
    // For "/guide" this tries "/guide.html", "/guide/index.html" and then "/index.html"; the first
    // hit wins.
    for (const std::string& candidate :
         {requested + ".html", requested + "/index.html", std::string("/index.html")}) {
      asset = table.find(candidate);
      if (asset != nullptr) {
        if (log) log("asset " + requested + " not found; fallback to " + candidate);
        break;
      }
    }
  }
  if (asset == nullptr) return base::fail("asset not found: " + requested);

  AssetResponse response;
  // The key of the entry found, not the requested path: after a fallback, the media type and page
  // hashes must belong to the file really sent.
  response.key = std::string(asset->key);
  response.body = TRY(brotli_decompress(asset->body));
  response.headers.emplace_back("Content-Type", media_type(response.key, response.body));
  if (ends_with(response.key, ".html")) {
    // A page without an entry of its own keeps empty page lists and gets just the hashes of the
    // script files.
    HashSources hashes{table.global_script_hashes, {}, {}};
    if (const PageHashes* page = table.page_hashes(response.key)) {
      hashes.page_scripts = page->script_hashes;
      hashes.page_styles = page->style_hashes;
    }
    response.headers.emplace_back("Content-Security-Policy",
                                  policy_for_page(policy, response.body, hashes, nonce));
  }
  return response;
}

}  // namespace ui::description
