// toml++ header-only, without exceptions: a file that is no TOML is a value, not a throw. The only
// file that includes it (kept out of unity batches, so its settings reach no other source).
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
// The reader asserts on some malformed headers (`[` then a newline, a NUL in a key) that it
// refuses with a message once its asserts are off: a user's file is input, never a crash.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include "modules/lsp/pyproject.hpp"

#include <toml++/toml.h>

#include <sstream>

namespace korvane::lsp {
namespace {

// How many of `quote` stand at `at`.
std::size_t run_of(std::string_view text, std::size_t at, char quote) {
  std::size_t n = 0;
  while (at + n < text.size() && text[at + n] == quote) ++n;
  return n;
}

// Whether the reader could be led, before it meets a fault, to a byte beyond ASCII outside a
// string or comment: its character tables reach an unreachable point on some of them (U+00A1,
// U+3001, U+FEA6). Strings and comments are followed as TOML writes them, and a quote is taken as
// a string only where TOML starts one (a key, a value); anything else there is refused too.
bool unreadable_for_the_reader(std::string_view text) {
  enum class At { key, value, other };  // what the next byte of code may start
  enum class In { code, comment, basic, literal, multi_basic, multi_literal };
  At at = At::key;
  In in = In::code;
  std::string nest;  // the open arrays ('[') and inline tables ('{') of a value
  bool header = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in == In::comment) {
      if (c != '\n') continue;
      in = In::code;  // the line feed ends the line as in code
    }
    if (in != In::code) {
      const bool basic = in == In::basic || in == In::multi_basic;
      const char quote = basic ? '"' : '\'';
      if (in == In::multi_basic && c == '\\' && i + 1 < text.size() &&
          std::string_view(" \t\r\n").find(text[i + 1]) != std::string_view::npos) {
        // A line-ending backslash: the reader skips the whitespace after it, judging each byte.
        while (i + 1 < text.size() &&
               std::string_view(" \t\r\n").find(text[i + 1]) != std::string_view::npos) {
          ++i;
        }
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) return true;
      } else if (basic && c == '\\') {
        // The reader judges the byte after a backslash as whitespace first; no escape is beyond
        // ASCII.
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) return true;
        ++i;
      } else if (in == In::basic || in == In::literal) {
        if (c == quote || c == '\n') in = In::code;
      } else if (const std::size_t n = run_of(text, i, quote); n >= 3) {
        i += n - 1;  // up to two quotes before the closing three belong to the string
        in = In::code;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        break;
      case '#':
        in = In::comment;
        break;
      case '\n':
        if (nest.empty()) {
          at = At::key;
          header = false;
        }
        break;
      case '"':
      case '\'': {
        if (at == At::other) return true;
        const bool multi = run_of(text, i, c) >= 3;
        if (multi && at == At::key) return true;  // no key is a multi-line string
        if (multi) i += 2;
        in = c == '"' ? (multi ? In::multi_basic : In::basic)
                      : (multi ? In::multi_literal : In::literal);
        if (at == At::value) at = At::other;
        break;
      }
      case '[':
        if (at == At::key && nest.empty() && !header) {
          header = true;
        } else if (at == At::value) {
          nest.push_back('[');
        } else if (!(header && i > 0 && text[i - 1] == '[')) {
          return true;
        }
        break;
      case '{':
        if (at != At::value) return true;
        nest.push_back('{');
        at = At::key;
        break;
      case ']':
      case '}':
        if (!nest.empty() && nest.back() == (c == ']' ? '[' : '{')) {
          nest.pop_back();
        } else if (c == '}' || !header) {
          return true;
        }
        at = At::other;
        break;
      case '=':
        if (at != At::key || header) return true;
        at = At::value;
        break;
      case ',':
        if (nest.empty()) return true;
        at = nest.back() == '[' ? At::value : At::key;
        break;
      default:
        if (at == At::value) at = At::other;
        break;
    }
  }
  return false;
}

}  // namespace

tl::expected<std::optional<PyrightTable>, std::string> read_pyright_table(std::string_view text) {
  if (unreadable_for_the_reader(text)) {
    return tl::make_unexpected(
        std::string("a character beyond ASCII or a quote where TOML allows neither"));
  }
  auto parsed = toml::parse(text);
  if (!parsed) return tl::make_unexpected(std::string(parsed.error().description()));
  const toml::table* table = parsed.table().at_path("tool.pyright").as_table();
  if (table == nullptr) return std::optional<PyrightTable>();
  PyrightTable settings;
  if (const auto* venv_path = table->get_as<std::string>("venvPath")) {
    settings.venv_path = venv_path->get();
  }
  if (const auto* venv = table->get_as<std::string>("venv")) settings.venv = venv->get();
  std::ostringstream canonical;
  canonical << toml::json_formatter{*table};
  settings.canonical = canonical.str();
  return std::optional<PyrightTable>(std::move(settings));
}

}  // namespace korvane::lsp
