// pyproject.toml's [tool.pyright] table: whatever the text, the reader ends with a table, none or
// a message; a table's canonical form is a JSON object holding the venv settings it reports; the
// same text reads the same twice, and a comment line after a text that reads changes nothing.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "modules/lsp/pyproject.hpp"
#include "oracle.hpp"

namespace {

using korvane::lsp::read_pyright_table;

std::string describe(
    const tl::expected<std::optional<korvane::lsp::PyrightTable>, std::string>& r) {
  if (!r) return "error: " + r.error();
  if (!*r) return "no table";
  return "table: " + (*r)->canonical;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = read_pyright_table(text);
  const auto again = read_pyright_table(text);
  FUZZ_CHECK(describe(first) == describe(again), describe(first) + "\n" + describe(again));
  if (!first) {
    FUZZ_CHECK(!first.error().empty(), std::string(text));
    return 0;
  }
  const auto commented = read_pyright_table(std::string(text) + "\n# a comment\n");
  FUZZ_CHECK(describe(commented) == describe(first), describe(first) + "\n" + describe(commented));
  if (!*first) return 0;
  const auto& table = **first;
  const auto json = nlohmann::json::parse(table.canonical, nullptr, false);
  FUZZ_CHECK(json.is_object(), table.canonical);
  const auto reported = [&](const char* key, const std::optional<std::string>& value) {
    const auto at = json.find(key);
    const bool is_string = at != json.end() && at->is_string();
    FUZZ_CHECK(is_string == value.has_value(), table.canonical);
    if (is_string) FUZZ_CHECK(at->get<std::string>() == *value, table.canonical);
  };
  reported("venv", table.venv);
  reported("venvPath", table.venv_path);
  return 0;
}
