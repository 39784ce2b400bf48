#pragma once
// pyproject.toml's [tool.pyright] table, read as TOML is written (one-line or multi-line arrays,
// either kind of quotes, dotted keys, inline tables, comments): the settings pyright takes from it.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace korvane::lsp {

struct PyrightTable {
  std::optional<std::string> venv_path;  // venvPath, when a string
  std::optional<std::string> venv;       // venv, when a string
  // The whole table in one canonical form (JSON, keys sorted): equal for two files exactly when
  // pyright reads the same settings from them.
  std::string canonical;
};

// The [tool.pyright] table of a pyproject.toml's text; none when the file has no such table; the
// parser's message when the text is no TOML.
tl::expected<std::optional<PyrightTable>, std::string> read_pyright_table(std::string_view text);

}  // namespace korvane::lsp
