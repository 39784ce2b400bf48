#include "json/dump.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "json/string_text.hpp"
#include "text/utf8.hpp"

namespace quorl::json {
namespace {

// What each byte becomes inside a string: empty for itself. The escapes are those of
// nlohmann's serializer without ensure_ascii: the short forms, \u00xx in lower case for the
// other controls; DEL and everything above it stay as they are.
constexpr std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> escapes{};
  constexpr std::string_view kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t c = 0; c < 32; ++c) escapes[c] = kControls[c];
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  return escapes;
}();

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The serializer's own text of a value, with its replacement of invalid UTF-8.
std::string serialized(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Strings (keys too) are escaped here, a run of plain bytes copied at once; the serializer
// checks and copies them byte by byte, which made long texts the cost of a body. Numbers,
// booleans and null are left to it, one public dump() each, so every value reads as it always
// did; the few a body holds cost some 80 ns apiece.
void write(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      out += '{';
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (member != value.begin()) out += ',';
        append_quoted(out, member.key());
        out += ':';
        write(out, member.value());
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      for (auto element = value.begin(); element != value.end(); ++element) {
        if (element != value.begin()) out += ',';
        write(out, *element);
      }
      out += ']';
      return;
    }
    case Value::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    default:
      out += serialized(value);
      return;
  }
}

}  // namespace

std::string dump(const Value& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

void dump_into(std::string& out, const Value& value) { write(out, value); }

void append_escaped_valid(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    out.append(kEscapes[c]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_quoted(std::string& out, std::string_view text) {
  if (!quorl::text::is_valid_utf8(text)) {
    // The serializer's own replacement of invalid bytes, kept exactly.
    out += serialized(Value(std::string(text)));
    return;
  }
  out.push_back('"');
  append_escaped_valid(out, text);
  out.push_back('"');
}

}  // namespace quorl::json
