// The task record read from standard input and the result line, against a small reference model
// of their rules: the text must be UTF-8 and one JSON value with only whitespace after it, either
// an object holding the three string fields (other keys ignored, none of the three given twice)
// or an array of exactly three strings; the result line is the compact object of the three
// members in order, escaping only the quotation mark, the backslash and U+0000 to U+001F.
// The reference reads JSON with nlohmann; where the reader here is stricter by design (nesting
// beyond 128 levels, a number beyond the double range, NUL read as the end by nlohmann) the
// model refuses too.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "benchmark/swe_agent_io.hpp"
#include "oracle.hpp"
#include "text/utf8.hpp"

namespace {

using korvane::benchmark::SweAgentInput;
using korvane::benchmark::SweAgentOutput;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The model's verdict: the three fields, or nullopt for a refusal.
std::optional<SweAgentInput> model_read(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::set<std::string> top_keys;
  bool duplicate = false, too_deep = false, out_of_range = false;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= 128) too_deep = true;
    if (event == E::key && depth == 1) {
      const auto key = parsed.get<std::string>();
      if ((key == "instance_id" || key == "repo_path" || key == "prompt") &&
          !top_keys.insert(key).second) {
        duplicate = true;
      }
    }
    if (event == E::value && parsed.is_number_float() && std::isinf(parsed.get<double>())) {
      out_of_range = true;
    }
    return true;
  };
  const auto value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || duplicate || too_deep || out_of_range) return std::nullopt;
  auto str = [](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  std::optional<std::string> a, b, c;
  if (value.is_object()) {
    if (!value.contains("instance_id") || !value.contains("repo_path") || !value.contains("prompt"))
      return std::nullopt;
    a = str(value["instance_id"]), b = str(value["repo_path"]), c = str(value["prompt"]);
  } else if (value.is_array() && value.size() == 3) {
    a = str(value[0]), b = str(value[1]), c = str(value[2]);
  }
  if (!a || !b || !c) return std::nullopt;
  return SweAgentInput{*a, *b, *c};
}

std::string model_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string model_line(const SweAgentOutput& o) {
  return "{\"instance_id\":" + model_string(o.instance_id) + ",\"patch\":" + model_string(o.patch) +
         ",\"final_text\":" + model_string(o.final_text) + "}";
}

void check_line(const SweAgentOutput& o) {
  const std::string line = korvane::benchmark::render_swe_agent_output(o);
  FUZZ_CHECK(line == model_line(o), line + "\nmodel: " + model_line(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Standard input that is not UTF-8 is refused before it is read as a record.
  const bool utf8 = valid_utf8(text);
  FUZZ_CHECK(utf8 == (quorl::text::to_valid_utf8(text) == text), std::string(text));
  if (!utf8) return 0;

  const auto read = korvane::benchmark::parse_swe_agent_input(text);
  const auto model = model_read(text);
  if (!model) {
    FUZZ_CHECK(!read, "accepted, the model refuses: " + std::string(text));
    FUZZ_CHECK(read.error().starts_with("invalid SWE agent input: "), read.error());
  } else {
    FUZZ_CHECK(read.has_value(),
               "refused, the model accepts: " + std::string(text) + "\n" + read.error());
    FUZZ_CHECK(read->instance_id == model->instance_id && read->repo_path == model->repo_path &&
                   read->prompt == model->prompt,
               std::string(text));
    check_line({read->instance_id, read->repo_path, read->prompt});
  }
  // Any UTF-8 text as the three members of a result line.
  check_line({std::string(text), "", std::string(text)});
  return 0;
}
