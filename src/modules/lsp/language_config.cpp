/*
 * Holds the table of supported languages, one row per language server with its command, file
 * rules, time limits and special behaviour, and the functions that choose among rows.
 * lookup_by_extension finds the row for an extension in the form file_extension returns, while
 * has_row_extension tests a file name against one given row. project_has_language decides from
 * marker files whether a project uses a row's language. The language-id and skip functions are
 * reached through the row, so callers can treat languages alike. The functions keep no state, and
 * only the marker checks touch the file system.
 */
#include "modules/lsp/language_config.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "modules/lsp/dependency_files.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The file's last path component when it is usable text.
std::optional<std::string> file_name_text(const fs::path& path) {
  // A path that ends in a separator, or is only a root, has no last component.
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().native();
  // Names that are not UTF-8 give none, and the skip functions below then answer false: such a
  // file is not skipped on account of its name.
  if (!quorl::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string_view typescript_language_id(std::string_view uri) {
  // Case-sensitive on purpose: App.TSX is opened as plain typescript.
  return uri.ends_with(".tsx") ? "typescriptreact"sv : "typescript"sv;
}
// These ignore the URI; they take it only because every row holds a function of the same shape,
// and TypeScript's needs it.
std::string_view go_language_id(std::string_view) { return "go"; }
std::string_view php_language_id(std::string_view) { return "php"; }
std::string_view python_language_id(std::string_view) { return "python"; }
std::string_view rust_language_id(std::string_view) { return "rust"; }

// Leaves out declaration files and tool configuration: "types.d.ts" and "vite.config.ts" are
// skipped. Each suffix begins with a dot, so a file named just "config.ts" is kept.
bool typescript_skip(const fs::path& path) {
  const auto name = file_name_text(path);
  if (!name) return false;
  for (auto suffix :
       {".d.ts"sv, ".config.ts"sv, ".config.tsx"sv, ".config.mts"sv, ".config.cts"sv}) {
    if (ends_with(*name, suffix)) return true;
  }
  return false;
}
// Go keeps tests beside the code they test, so only the name tells them apart: "server_test.go" is
// skipped, "server.go" is not.
bool go_skip(const fs::path& path) {
  const auto name = file_name_text(path);
  return name && ends_with(*name, "_test.go");
}
// Blade templates end in ".php" and so pass the extension test; the longer suffix is what tells
// them from plain PHP.
bool php_skip(const fs::path& path) {
  const auto name = file_name_text(path);
  return name && ends_with(*name, ".blade.php");
}
// Follows pytest's naming: "conftest.py", "test_api.py" and "api_test.py" are skipped, while
// "tests.py" and "testing.py" are kept.
bool python_skip(const fs::path& path) {
  const auto name = file_name_text(path);
  return name &&
         (*name == "conftest.py" || name->starts_with("test_") || ends_with(*name, "_test.py"));
}
// Rust unit tests usually sit inside the source files themselves, so no file name marks a file as
// test code.
bool rust_skip(const fs::path&) { return false; }

// Extensions in these lists must be lower-case and have no dot, because the lookups lower-case the
// file's extension and compare for equality. "js" and "jsx" are not listed, so JavaScript files
// find no row.
constexpr std::string_view kTsExtensions[] = {"ts", "tsx", "mts", "cts"};
constexpr std::string_view kTsArgs[] = {"--stdio"};
constexpr std::string_view kTsEntries[] = {"app/layout.tsx",     "app/page.tsx",
                                           "src/app/layout.tsx", "src/app/page.tsx",
                                           "pages/_app.tsx",     "pages/index.tsx",
                                           "src/pages/_app.tsx", "src/pages/index.tsx",
                                           "app/root.tsx",       "app/routes/_index.tsx",
                                           "src/main.tsx",       "src/main.ts",
                                           "src/App.tsx",        "src/index.tsx",
                                           "src/index.ts",       "src/server.ts",
                                           "src/app.ts",         "server.ts",
                                           "index.ts",           "main.ts",
                                           "index.tsx"};
constexpr std::string_view kTsDirs[] = {"src", "app", "pages", "lib", "components"};
// One marker is enough. package.json and jsconfig.json also occur in plain JavaScript projects, so
// a match does not prove that the project has a TypeScript file.
constexpr std::string_view kTsMarkers[] = {"tsconfig.json", "package.json", "jsconfig.json"};

constexpr std::string_view kGoExtensions[] = {"go"};
constexpr std::string_view kGoEntries[] = {"main.go", "cmd/main.go", "internal/main.go"};
// Here "." stands for the base folder itself, for projects that keep their sources at the top.
constexpr std::string_view kGoDirs[] = {"cmd", "internal", "pkg", "."};
constexpr std::string_view kGoMarkers[] = {"go.mod"};
// The go tool ignores folders of this name; they hold test input that need not even compile.
constexpr std::string_view kGoSkippedDirs[] = {"testdata"};
// go.work and go.work.sum belong to multi-module workspaces. vendor/modules.txt is written by "go
// mod vendor" and lists the vendored modules, so this one file stands for the state of the whole
// vendor folder.
constexpr std::string_view kGoDependencyFiles[] = {"go.mod", "go.sum", "go.work", "go.work.sum",
                                                   "vendor/modules.txt"};

constexpr std::string_view kPhpExtensions[] = {"php"};
constexpr std::string_view kPhpArgs[] = {"--stdio"};
constexpr std::string_view kPhpEntries[] = {"public/index.php", "index.php", "app/Http/Kernel.php",
                                            "bootstrap/app.php", "src/index.php"};
constexpr std::string_view kPhpDirs[] = {"src", "app", "public", "lib"};
constexpr std::string_view kPhpMarkers[] = {"composer.json"};
// intelephense.files.exclude's default (its brace pattern spelt out), and Composer's own folder,
// whose files intelephense drops as it is told of them.
constexpr std::string_view kPhpUnindexed[] = {"**/.git/**",
                                              "**/.svn/**",
                                              "**/.hg/**",
                                              "**/CVS/**",
                                              "**/.DS_Store/**",
                                              "**/node_modules/**",
                                              "**/bower_components/**",
                                              "**/vendor/**/Tests/**",
                                              "**/vendor/**/tests/**",
                                              "**/.history/**",
                                              "**/vendor/**/vendor/**",
                                              "**/vendor/composer/**"};
// composer.json states which packages are wanted and composer.lock which versions were resolved;
// an update can change the lock file alone.
constexpr std::string_view kPhpDependencyFiles[] = {"composer.json", "composer.lock"};
// Composer installs packages here by default.
constexpr std::string_view kPhpDependencyFolders[] = {"vendor"};

constexpr std::string_view kPyExtensions[] = {"py"};
constexpr std::string_view kPyArgs[] = {"--stdio"};
constexpr std::string_view kPyEntries[] = {"src/__init__.py", "src/main.py", "app/__init__.py",
                                           "app/main.py",     "main.py",     "__init__.py",
                                           "app.py"};
constexpr std::string_view kPyDirs[] = {"src", "app", "lib", "."};
// Python has no single project file, so packaging files, requirement lists and the type checker's
// own configuration all count, and any one of them is enough.
constexpr std::string_view kPyMarkers[] = {"pyproject.toml",   "setup.py", "setup.cfg",
                                           "requirements.txt", "Pipfile",  "pyrightconfig.json"};
constexpr std::string_view kPyDependencyFiles[] = {"pyproject.toml", "pyrightconfig.json"};

constexpr std::string_view kRsExtensions[] = {"rs"};
constexpr std::string_view kRsEntries[] = {"src/main.rs", "src/lib.rs", "src-tauri/src/main.rs",
                                           "src-tauri/src/lib.rs"};
// Tauri applications keep their Rust crate in src-tauri beside the web front end.
// project_has_language looks for markers there as well.
constexpr std::string_view kRsDirs[] = {"src", "src-tauri/src"};
constexpr std::string_view kRsMarkers[] = {"Cargo.toml"};
constexpr std::string_view kRsDependencyFiles[] = {"Cargo.toml", "Cargo.lock"};

using std::chrono::seconds;

}  // namespace

// Designated initialisers must follow the order in which LanguageConfig declares its fields, so a
// new field goes in the same position in each row. Fields a row leaves out take their defaults:
// only PHP gives unindexed_files and the work notices, and only Python gives functions for its
// dependencies and server configuration. No extension stands in two rows; keep it so, because
// lookup_by_extension returns the first match and a later row would never be reached for that
// extension. Rust has the longest time limits, with 30 seconds to warm up where the others have 8
// or 10.
const std::array<LanguageConfig, 5> LANGUAGES = {{
    {.id = "typescript",
     .display_name = "TypeScript",
     .install_hint = "npm i -g typescript-language-server typescript",
     .extensions = kTsExtensions,
     .command = "typescript-language-server",
     .args = kTsArgs,
     .entry_files = kTsEntries,
     .source_dirs = kTsDirs,
     .markers = kTsMarkers,
     .language_id = typescript_language_id,
     .skip_file = typescript_skip,
     .warmup_budget = seconds(10),
     .diagnostics_wait = seconds(3),
     .request_timeout = seconds(5),
     .skipped_dirs = {},
     .stopped_notice = "[tsserver] Exited",
     .needs_its_children = true,
     .edit_answer = EditAnswer::kTsserverRequest,
     .publishes_before_indexing = false,
     .line_breaks = LineBreaks::kUnicode},
    {.id = "go",
     .display_name = "Go",
     .install_hint = "go install golang.org/x/tools/gopls@latest",
     .extensions = kGoExtensions,
     .command = "gopls",
     .args = {},
     .entry_files = kGoEntries,
     .source_dirs = kGoDirs,
     .markers = kGoMarkers,
     .language_id = go_language_id,
     .skip_file = go_skip,
     .warmup_budget = seconds(8),
     .diagnostics_wait = seconds(3),
     .request_timeout = seconds(5),
     .skipped_dirs = kGoSkippedDirs,
     .stopped_notice = {},
     .needs_its_children = false,
     .edit_answer = EditAnswer::kVersionedPublication,
     .publishes_before_indexing = false,
     .line_breaks = LineBreaks::kLineFeed,
     .dependency_files = kGoDependencyFiles},
    {.id = "php",
     .display_name = "PHP",
     .install_hint = "npm i -g intelephense",
     .extensions = kPhpExtensions,
     .command = "intelephense",
     .args = kPhpArgs,
     .entry_files = kPhpEntries,
     .source_dirs = kPhpDirs,
     .markers = kPhpMarkers,
     .language_id = php_language_id,
     .skip_file = php_skip,
     .warmup_budget = seconds(8),
     .diagnostics_wait = seconds(3),
     .request_timeout = seconds(5),
     .skipped_dirs = {},
     .stopped_notice = {},
     .needs_its_children = false,
     .edit_answer = EditAnswer::kPublicationAfterReading,
     .publishes_before_indexing = true,
     .line_breaks = LineBreaks::kProtocol,
     .unindexed_files = kPhpUnindexed,
     .max_indexed_bytes = 1'000'000,
     .work_begins_notice = "indexingStarted",
     .work_ends_notice = "indexingEnded",
     .cleared_list_mark = "isClear",
     .dependency_files = kPhpDependencyFiles,
     .dependency_folders = kPhpDependencyFolders},
    {.id = "python",
     .display_name = "Python",
     .install_hint = "npm i -g pyright",
     .extensions = kPyExtensions,
     .command = "pyright-langserver",
     .args = kPyArgs,
     .entry_files = kPyEntries,
     .source_dirs = kPyDirs,
     .markers = kPyMarkers,
     .language_id = python_language_id,
     .skip_file = python_skip,
     .warmup_budget = seconds(8),
     .diagnostics_wait = seconds(3),
     .request_timeout = seconds(5),
     .skipped_dirs = {},
     .stopped_notice = {},
     .needs_its_children = false,
     .edit_answer = EditAnswer::kVersionedPublication,
     .publishes_before_indexing = false,
     .line_breaks = LineBreaks::kProtocol,
     .dependency_files = kPyDependencyFiles,
     .configured_dependency_folders = pyright_environment,
     .is_dependency_file = python_dependency,
     .watches_default_interpreter = true,
     .server_configuration = pyright_configuration,
     .dependencies_command = "pyright.restartserver"},
    {.id = "rust",
     .display_name = "Rust",
     .install_hint = "rustup component add rust-analyzer",
     .extensions = kRsExtensions,
     .command = "rust-analyzer",
     .args = {},
     .entry_files = kRsEntries,
     .source_dirs = kRsDirs,
     .markers = kRsMarkers,
     .language_id = rust_language_id,
     .skip_file = rust_skip,
     .warmup_budget = seconds(30),
     .diagnostics_wait = seconds(5),
     .request_timeout = seconds(10),
     .skipped_dirs = {},
     .stopped_notice = {},
     .needs_its_children = false,
     .edit_answer = EditAnswer::kVersionedPublication,
     .publishes_before_indexing = false,
     .line_breaks = LineBreaks::kProtocol,
     .dependency_files = kRsDependencyFiles},
}};

std::optional<std::string_view> file_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension: ".env" gives none,
  // "a.tar.gz" gives "gz", and "name." gives an empty extension, which matches no row. The result
  // is a view into file_name and must not outlive it.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

const LanguageConfig* lookup_by_extension(std::string_view extension) {
  // "TSX" finds the TypeScript row, but ".tsx" with its dot finds nothing. Only ASCII letters are
  // folded.
  const std::string lower = quorl::text::ascii_lowercase(extension);
  for (const auto& row : LANGUAGES) {
    for (auto ext : row.extensions) {
      // The pointer refers to the constant table, so callers may keep it and must not free it.
      if (ext == lower) return &row;
    }
  }
  return nullptr;
}

bool has_row_extension(const LanguageConfig& config, std::string_view file_name) {
  const auto extension = file_extension(file_name);
  // Checked before the text is lowered and compared; a name without an extension, or with one that
  // is not valid text, belongs to no row.
  if (!extension || !quorl::text::is_valid_utf8(*extension)) return false;
  const std::string lowered = quorl::text::ascii_lowercase(*extension);
  return std::find(config.extensions.begin(), config.extensions.end(), lowered) !=
         config.extensions.end();
}

bool dir_has_any_marker(const fs::path& dir, std::span<const std::string_view> markers) {
  for (auto marker : markers) {
    std::error_code ec;
    // The error_code form keeps an unreadable folder from throwing; that marker then counts as
    // absent and the next is tried. Anything of that name counts, a folder included.
    if (fs::exists(dir / marker, ec) && !ec) return true;
  }
  return false;
}

bool project_has_language(const fs::path& root, const LanguageConfig& config) {
  // The cheap checks come first: the root, then src-tauri, and only then a listing of the monorepo
  // folders.
  if (dir_has_any_marker(root, config.markers)) return true;
  if (dir_has_any_marker(root / "src-tauri", config.markers)) return true;
  // Looks one level down only: "apps/web/package.json" marks the project as TypeScript, while
  // "apps/group/web/package.json" does not.
  for (auto group : {"apps"sv, "packages"sv}) {
    std::error_code ec;
    fs::directory_iterator it(root / group, ec);
    // Most often the folder simply does not exist; the other group is still tried.
    if (ec) continue;
    // An error while reading the next entry ends this listing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status: a link to a directory does not count as a package.
      const auto status = it->symlink_status(type_ec);
      // An entry whose type cannot be read is passed over and the listing goes on. Plain files are
      // ruled out before any marker is looked up beneath them.
      if (!type_ec && fs::is_directory(status) && dir_has_any_marker(it->path(), config.markers)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace korvane::lsp
