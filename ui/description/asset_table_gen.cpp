// Build-time generator of the embedded asset table: reads the built web front end, compresses
// each file with Brotli, hashes every script file for the content security policy and the inline
// scripts and styles of each HTML page, and writes one C++ source holding the table.
//
//   asset_table_gen --dist DIR --out FILE.cpp --function NAME
//
// A missing front-end directory yields an empty table (with a warning), so the program still
// builds before the front end has been built. The output is rewritten only when the inputs
// changed, which keeps incremental builds quick.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>
#include <fmt/core.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeneratorVersion = "asset-table-v1";

struct InputFile {
  std::string key;
  std::string content;
};

struct PageInline {
  std::string key;
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

std::string sha256_raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string hex(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string csp_sha256(std::string_view content) {
  return "'sha256-" + base64(sha256_raw(content)) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Contents of the <tag …>…</tag> elements of an HTML text; with skip_with_src, elements whose
// opening tag carries a src attribute (external scripts) are left out.
std::vector<std::string> inline_elements(std::string_view html, std::string_view tag,
                                         bool skip_with_src) {
  std::vector<std::string> found;
  const std::string text = lower(html);
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string::npos) {
    const std::size_t after = pos + open.size();
    if (after >= text.size()) break;
    const char next = text[after];
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next)) && next != '/') {
      pos = after;
      continue;
    }
    const std::size_t tag_end = text.find('>', after);
    if (tag_end == std::string::npos) break;
    const std::string_view attributes(text.data() + after, tag_end - after);
    const std::size_t body_end = text.find(close, tag_end + 1);
    if (body_end == std::string::npos) break;
    const bool has_src = attributes.find("src=") != std::string_view::npos ||
                         attributes.find("src =") != std::string_view::npos;
    if (!(skip_with_src && has_src)) {
      found.emplace_back(html.substr(tag_end + 1, body_end - tag_end - 1));
    }
    pos = body_end + close.size();
  }
  return found;
}

std::string brotli(const std::string& content) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             content.size(), reinterpret_cast<const uint8_t*>(content.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A C++ string literal for arbitrary bytes: printable ASCII stays, everything else becomes a
// three-digit octal escape (which never swallows a following digit).
void write_literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      out << fmt::format("\\{:03o}", c);
      column += 4;
    }
  }
  out << '"';
}

std::vector<InputFile> read_dist(const fs::path& dist) {
  std::vector<InputFile> files;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) {
      fmt::print(stderr, "asset_table_gen: skipping link {}\n", it->path().string());
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + it->path().string());
    std::string content(static_cast<std::size_t>(it->file_size()), '\0');
    if (!in.read(content.data(), static_cast<std::streamsize>(content.size()))) {
      throw std::runtime_error("cannot read " + it->path().string());
    }
    files.push_back({"/" + fs::relative(it->path(), dist).generic_string(), std::move(content)});
  }
  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.key < b.key; });
  return files;
}

std::string inputs_digest(const std::vector<InputFile>& files, std::string_view function) {
  std::string all(kGeneratorVersion);
  all += '\0';
  all += function;
  for (const auto& f : files) {
    all += '\0';
    all += f.key;
    all += '\0';
    all += std::to_string(f.content.size());
    all += '\0';
    all += sha256_raw(f.content);
  }
  return hex(sha256_raw(all));
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

void write_string_views(std::ostream& out, const std::string& name,
                        const std::vector<std::string>& values) {
  if (values.empty()) return;
  out << "const std::string_view " << name << "[] = {\n";
  for (const auto& v : values) {
    out << "    ";
    write_literal(out, v);
    out << ",\n";
  }
  out << "};\n";
}

std::string span_of(const std::string& name, bool empty, std::string_view type) {
  if (empty) return fmt::format("std::span<const {}>()", type);
  return fmt::format("std::span<const {}>({})", type, name);
}

int run(const fs::path& dist, const fs::path& out_path, const std::string& function) {
  std::vector<InputFile> files;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    files = read_dist(dist);
  } else {
    fmt::print(stderr,
               "asset_table_gen: warning: front-end output {} not found; the table is empty\n",
               dist.string());
  }

  const std::string header = "// generated asset table; inputs " + inputs_digest(files, function);
  if (first_line(out_path) == header) return 0;

  std::vector<std::string> global_hashes;
  std::vector<PageInline> pages;
  for (const auto& f : files) {
    if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs")) {
      global_hashes.push_back(csp_sha256(f.content));
    }
    if (ends_with(f.key, ".html")) {
      PageInline page{f.key, {}, {}};
      for (const auto& s : inline_elements(f.content, "script", true)) {
        page.scripts.push_back(csp_sha256(s));
      }
      for (const auto& s : inline_elements(f.content, "style", false)) {
        page.styles.push_back(csp_sha256(s));
      }
      pages.push_back(std::move(page));
    }
  }

  std::ostringstream out;
  out << header << "\n";
  out << "// Written by asset_table_gen from the built web front end; do not edit.\n";
  out << "#include <span>\n#include <string_view>\n\n";
  out << "#include \"ui/description/asset_table.h\"\n\n";
  out << "namespace ui::description {\nnamespace {\n\n";
  out << "using namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string body = brotli(files[i].content);
    out << "// " << files[i].key << ": " << files[i].content.size() << " bytes, "
        << body.size() << " compressed\n";
    out << "constexpr std::string_view kBody" << i << " = ";
    write_literal(out, body);
    out << "sv;\n";
  }
  if (!files.empty()) {
    out << "\nconst Asset kAssets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "    {";
      write_literal(out, files[i].key);
      out << "sv, kBody" << i << "},\n";
    }
    out << "};\n";
  }
  write_string_views(out, "kGlobalScriptHashes", global_hashes);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    write_string_views(out, fmt::format("kPage{}Scripts", i), pages[i].scripts);
    write_string_views(out, fmt::format("kPage{}Styles", i), pages[i].styles);
  }
  if (!pages.empty()) {
    out << "const PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out << "    {";
      write_literal(out, pages[i].key);
      out << "sv, "
          << span_of(fmt::format("kPage{}Scripts", i), pages[i].scripts.empty(),
                     "std::string_view")
          << ", "
          << span_of(fmt::format("kPage{}Styles", i), pages[i].styles.empty(), "std::string_view")
          << "},\n";
    }
    out << "};\n";
  }
  out << "\n}  // namespace\n\n";
  out << "const AssetTable& " << function << "() {\n";
  out << "  static const AssetTable table{" << span_of("kAssets", files.empty(), "Asset") << ", "
      << span_of("kGlobalScriptHashes", global_hashes.empty(), "std::string_view") << ", "
      << span_of("kPages", pages.empty(), "PageHashes") << "};\n";
  out << "  return table;\n}\n\n}  // namespace ui::description\n";

  // Written beside the target and renamed over it, so an interrupted build never leaves half a
  // table behind.
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out;
  std::string function;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--dist") dist = argv[i + 1];
    else if (flag == "--out") out = argv[i + 1];
    else if (flag == "--function") function = argv[i + 1];
  }
  if (dist.empty() || out.empty() || function.empty()) {
    fmt::print(stderr, "usage: asset_table_gen --dist DIR --out FILE.cpp --function NAME\n");
    return 2;
  }
  try {
    return run(dist, out, function);
  } catch (const std::exception& e) {
    fmt::print(stderr, "asset_table_gen: {}\n", e.what());
    return 1;
  }
}
