/*
 * Turns names into git's double-quoted form and back. One byte test decides both when a name needs
 * quotes and which bytes become octal, so the two writers agree. Reading first scans for the
 * closing quote, and decoding leans on that scan for its bounds.
 */
#include "patch/git_path.hpp"

#include <algorithm>

namespace korvane::patch {
namespace {

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace

std::string c_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (plain_byte(c)) {
          out.push_back(static_cast<char>(c));
        } else {
          // Three digits even for small values, so a digit that follows in the name is not read as
          // part of the escape; 0xC3 gives 3, 0, 3.
          out += {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                  static_cast<char>('0' + (c & 7))};
        }
    }
  }
  return out + "\"";
}

std::string git_quoted(std::string_view name) {
  // An empty name passes too and stays without quotes.
  if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return plain_byte(c); })) {
    return std::string(name);
  }
  return c_quoted(name);
}

std::optional<std::size_t> quoted_length(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    // Steps over the escaped byte, so an escaped quote does not end the name.
    if (text[i] == '\\') ++i;
  }
  return std::nullopt;
}

std::optional<std::string> git_unquoted(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  const auto length = quoted_length(text);
  // Refuses text after the closing quote; past here a backslash has a byte of its own before that
  // quote, so the read after it stays inside.
  if (!length || *length != text.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
      case '\\':
        out.push_back(e);
        break;
      default: {
        // A first digit up to 3 keeps the value within a byte: \303 is 3*64 + 0*8 + 3 = 195.
        if (i + 2 >= text.size() - 1 || e < '0' || e > '3') return std::nullopt;
        int value = 0;
        for (int k = 0; k < 3; ++k) {
          const char d = text[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        out.push_back(static_cast<char>(value));
        i += 2;
      }
    }
  }
  return out;
}

}  // namespace korvane::patch
