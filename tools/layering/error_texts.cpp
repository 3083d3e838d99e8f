#include "tools/layering/error_texts.h"

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace layering {
namespace {

bool reads_texts_on_purpose(const std::string& path) {
  const std::string leaf = path.substr(path.rfind('/') + 1);
  return leaf.ends_with("_test.cpp") || leaf.ends_with("_fuzz.cpp") || path.find("/testing/") != std::string::npos ||
         path.starts_with("testing/") || path.find("/fakes/") != std::string::npos;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The prefixes a raw string literal may carry before its R.
bool raw_string_prefix(const std::string& text, std::size_t r) {
  std::size_t start = r;
  while (start > 0 && identifier_char(text[start - 1])) --start;
  const std::string prefix = text.substr(start, r - start);
  return prefix.empty() || prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L";
}

// The source with its comments and the contents of its string and character literals blanked
// (line breaks kept), so that neither is read as code and every offset stays where it was.
std::string code_only(const std::string& text) {
  enum class In { kCode, kLineComment, kBlockComment, kString, kChar, kRawString };
  std::string out = text;
  In in = In::kCode;
  std::string raw_end;
  auto blank = [&](std::size_t i) {
    if (out[i] != '\n') out[i] = ' ';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (in) {
      case In::kCode:
        if (c == '/' && next == '/') {
          in = In::kLineComment;
          blank(i);
        } else if (c == '/' && next == '*') {
          in = In::kBlockComment;
          blank(i);
          blank(++i);
        } else if (c == 'R' && next == '"' && raw_string_prefix(text, i)) {
          const std::size_t open = text.find('(', i + 2);
          if (open == std::string::npos) return out;
          raw_end = ")" + text.substr(i + 2, open - i - 2) + "\"";
          in = In::kRawString;
          i = open;
        } else if (c == '"') {
          in = In::kString;
        } else if (c == '\'' && (i == 0 || !identifier_char(text[i - 1]))) {
          // Not a digit separator (1'000).
          in = In::kChar;
        }
        break;
      case In::kLineComment:
        if (c == '\n') in = In::kCode;
        else blank(i);
        break;
      case In::kBlockComment:
        if (c == '*' && next == '/') {
          blank(i);
          blank(++i);
          in = In::kCode;
        } else {
          blank(i);
        }
        break;
      case In::kString:
      case In::kChar:
        if (c == '\\' && next != '\0') {
          blank(i);
          blank(++i);
        } else if (c == (in == In::kString ? '"' : '\'')) {
          in = In::kCode;
        } else {
          blank(i);
        }
        break;
      case In::kRawString:
        if (text.compare(i, raw_end.size(), raw_end) == 0) {
          i += raw_end.size() - 1;
          in = In::kCode;
        } else {
          blank(i);
        }
        break;
    }
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where the expression that ends at `end` begins: back over member accesses (`.`, `->`, `::`), the
// names before them and their calls' or subscripts' brackets (`result.error()`, `answer->`,
// `items[i].error()`).
std::size_t expression_start(const std::string& line, std::size_t end) {
  std::size_t start = end;
  for (;;) {
    std::size_t i = start;
    while (i > 0 && line[i - 1] == ' ') --i;
    if (i >= 1 && line[i - 1] == '.') {
      i -= 1;
    } else if (i >= 2 && (line.compare(i - 2, 2, "->") == 0 || line.compare(i - 2, 2, "::") == 0)) {
      i -= 2;
    } else {
      return start;
    }
    while (i > 0 && line[i - 1] == ' ') --i;
    if (i > 0 && (line[i - 1] == ')' || line[i - 1] == ']')) {
      int depth = 0;
      do {
        const char c = line[--i];
        if (c == ')' || c == ']') ++depth;
        if (c == '(' || c == '[') --depth;
      } while (i > 0 && depth > 0);
      if (depth > 0) return start;
    }
    std::size_t name = i;
    while (name > 0 && identifier_char(line[name - 1])) --name;
    if (name == i) return start;
    start = name;
  }
}

const char* const kSearches =
    "find|rfind|starts_with|ends_with|contains|compare|find_first_of|find_last_of|find_first_not_of|find_last_not_of";

// What a line does with the text at [begin, end): why it is a finding, or nothing.
std::optional<std::string> use_of(const std::string& line, std::size_t begin, std::size_t end) {
  static const std::regex compared_after(R"re(^\s*(==|!=))re");
  static const std::regex compared_before(R"re((==|!=)\s*$)re");
  static const std::regex searched(std::string(R"re(^\s*(\.|->)\s*()re") + kSearches + R"re()\s*\()re");
  static const std::regex handed_before(R"re(\b(is_\w+|regex_search|regex_match)\s*\(\s*$)re");
  static const std::regex handed_after(R"re(^\s*[,)])re");
  const std::string before = line.substr(0, expression_start(line, begin));
  const std::string after = line.substr(end);
  std::smatch m;
  if (std::regex_search(after, compared_after) || std::regex_search(before, compared_before))
    return std::string("compares");
  if (std::regex_search(after, m, searched)) return "searches (" + m[2].str() + ")";
  if (std::regex_search(before, m, handed_before) && std::regex_search(after, handed_after))
    return "hands to " + m[1].str() + "()";
  return std::nullopt;
}

struct Finding {
  std::size_t line;
  std::string text;
};

std::vector<Finding> findings_of(const std::string& source) {
  static const std::regex error_text(
      R"re((\berror\s*\(\s*\)|\b(error|err|failure|cause|[A-Za-z_]\w*_error)\b)\s*(\.|->)\s*text\b(\s*\(\s*\))?)re");
  static const std::regex binding(
      R"re((^|[;{(]|\s)(const\s+)?(std::string_view|std::string|auto)\s*(const\s*)?&?\s*([A-Za-z_]\w*)\s*=\s*$)re");
  static const std::regex ends_statement(R"re(^\s*;)re");
  const std::vector<std::string> lines = lines_of(code_only(source));
  std::vector<Finding> out;
  // Names bound to an error's text, with the line that bound them, until the function ends.
  std::map<std::string, std::size_t> bound;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.starts_with('}')) bound.clear();
    for (auto it = std::sregex_iterator(line.begin(), line.end(), error_text); it != std::sregex_iterator(); ++it) {
      const auto begin = static_cast<std::size_t>(it->position());
      const auto end = begin + static_cast<std::size_t>(it->length());
      if (auto use = use_of(line, begin, end)) {
        out.push_back({n + 1, *use + " an error's text"});
        continue;
      }
      std::smatch m;
      const std::string before = line.substr(0, expression_start(line, begin));
      const std::string after = line.substr(end);
      if (std::regex_search(before, m, binding) && std::regex_search(after, ends_statement)) bound[m[5].str()] = n + 1;
    }
    for (const auto& [name, at] : bound) {
      if (at == n + 1) continue;
      const std::regex use_of_name("(^|[^\\w.>:])" + name + "\\b");
      for (auto it = std::sregex_iterator(line.begin(), line.end(), use_of_name); it != std::sregex_iterator(); ++it) {
        const auto begin = static_cast<std::size_t>(it->position() + (*it)[1].length());
        const auto end = static_cast<std::size_t>(it->position() + it->length());
        if (auto use = use_of(line, begin, end)) {
          out.push_back({n + 1, *use + " `" + name + "`, the error's text bound on line " + std::to_string(at)});
        }
      }
    }
  }
  return out;
}

}  // namespace

const ErrorTextRules& project_error_text_rules() {
  static const ErrorTextRules rules{
      {
          {"operator/request_pipeline.cpp", "设备已强制下线", "the operator's revocation texts"},
          {"operator/request_pipeline.cpp", "登录已过期",
           "the expiry text: the operator's, or the client's own answer to a 401"},
          {"operator/account_actions.cpp", "kFullReportRequestedText", "the operator's request for a full device report"},
          {"lines/latency.cpp", "\"取消\"", "a latency result's status for an error without a kind"},
          {"lines/latency.cpp", "\"超时\"", "a latency result's status for an error without a kind"},
          {"app/status_monitor.cpp", "last_error_",
           "a recovery failure is shown once: the text is compared with the one shown last, not read for a decision"},
      },
      /*not_yet_converted=*/{
      }};
  return rules;
}

std::vector<Violation> check_error_texts(const std::filesystem::path& root, const ErrorTextRules& rules) {
  std::vector<Violation> violations;
  std::set<const ErrorTextException*> used;
  auto allowed = [&](const std::string& file, const std::string& raw_line) {
    for (const auto* list : {&rules.exceptions, &rules.not_yet_converted}) {
      for (const auto& exception : *list) {
        if (exception.file != file || raw_line.find(exception.mark) == std::string::npos) continue;
        used.insert(&exception);
        return true;
      }
    }
    return false;
  };
  for (const auto& file : source_files(root)) {
    if (reads_texts_on_purpose(file)) continue;
    std::ifstream in(root / file, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> raw = lines_of(source);
    for (const auto& finding : findings_of(source)) {
      if (allowed(file, raw[finding.line - 1])) continue;
      violations.push_back(
          {file, finding.line, finding.text + ": decide on its kind (base::ErrorKind), never on its wording"});
    }
  }
  for (const auto* list : {&rules.exceptions, &rules.not_yet_converted}) {
    for (const auto& exception : *list) {
      if (used.contains(&exception)) continue;
      violations.push_back({exception.file, 0, "the exception for \"" + exception.mark +
                                                   "\" allows nothing any more: take it off the list"});
    }
  }
  return violations;
}

}  // namespace layering
