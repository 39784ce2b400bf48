/*
 * Checks the language table: finding a row by extension, naming a document's language, skipping
 * files and recognising a project by its marker files. The first three work on strings alone, so
 * their paths need not exist; the others build small trees in temporary directories. Apart from
 * the lookup test, rows are dereferenced without a null check, so those tests may use only
 * extensions the table has.
 */
#include "modules/lsp/language_config.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "lsp_test_support.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using lsp_testing::TempDir;

TEST(LanguageTable, LookupByExtension) {
  // Extensions are given without their dot and match in upper or lower case, so "TSX" is found and
  // ".ts" is not.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ts", "typescript"},  {"TSX", "typescript"},      {"Ts", "typescript"},
      {"mts", "typescript"}, {"CTS", "typescript"},      {"go", "go"},
      {"php", "php"},        {"PY", "python"},           {"rs", "rust"},
      {"RS", "rust"},        {".ts", std::nullopt},      {"", std::nullopt},
      {"js", std::nullopt},  {"jsx", std::nullopt},      {"pyi", std::nullopt},
      {"md", std::nullopt},  {"t\xC3\xA9", std::nullopt}};
  for (const auto& [ext, id] : cases) {
    const LanguageConfig* row = lookup_by_extension(ext);
    if (id) {
      // Fatal, because the next line dereferences the row.
      ASSERT_NE(row, nullptr) << ext;
      EXPECT_EQ(row->id, *id) << ext;
    } else {
      EXPECT_EQ(row, nullptr) << ext;
    }
  }
}

// Unlike the lookup, the test for .tsx is case-sensitive and needs the dot: "App.TSX" and a bare
// "tsx" are both plain typescript.
TEST(LanguageTable, LanguageIdLooksAtTheUriOnlyForTypescript) {
  const auto& ts = *lookup_by_extension("ts");
  EXPECT_EQ(ts.language_id("file:///p/App.tsx"), "typescriptreact");
  EXPECT_EQ(ts.language_id("file:///p/App.TSX"), "typescript");
  EXPECT_EQ(ts.language_id("file:///p/a.ts"), "typescript");
  EXPECT_EQ(ts.language_id("tsx"), "typescript");
  EXPECT_EQ(lookup_by_extension("go")->language_id("file:///x.tsx"), "go");
  EXPECT_EQ(lookup_by_extension("php")->language_id(""), "php");
  EXPECT_EQ(lookup_by_extension("py")->language_id("file:///a.py"), "python");
  EXPECT_EQ(lookup_by_extension("rs")->language_id("file:///a.rs"), "rust");
}

TEST(LanguageTable, SkipFile) {
  // The extension picks the row whose rules judge the path, so foo_test.rs is kept although
  // server_test.go is skipped. A name that is not valid UTF-8 is kept even where it looks like a
  // test, as test_\xFF.py does.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"ts", "/p/vite.config.ts", true},  {"ts", "/p/src/index.d.ts", true},
      {"ts", "eslint.config.mts", true},  {"ts", "x.config.cts", true},
      {"ts", "x.config.tsx", true},       {"ts", "/p/config.ts", false},
      {"ts", "types.d.mts", false},       {"ts", "/p/d.ts/", false},
      {"go", "/p/server_test.go", true},  {"go", "/p/server.go", false},
      {"php", "welcome.blade.php", true}, {"php", "welcome.php", false},
      {"py", "/p/conftest.py", true},     {"py", "tests/test_models.py", true},
      {"py", "models_test.py", true},     {"py", "tests.py", false},
      {"py", "/p/test_\xFF.py", false},   {"rs", "/p/tests/foo_test.rs", false},
      {"rs", "build.rs", false}};
  for (const auto& [ext, path, skipped] : cases) {
    EXPECT_EQ(lookup_by_extension(ext)->skip_file(path), skipped) << path;
  }
}

TEST(LanguageTable, DirHasAnyMarker) {
  TempDir dir;
  const std::string_view markers[] = {"go.mod", "package.json"};
  EXPECT_FALSE(dir_has_any_marker(dir.path(), markers));
  // An empty marker list matches nothing.
  EXPECT_FALSE(dir_has_any_marker(dir.path(), {}));
  fs::create_directory(dir.path() / "package.json");  // a directory of that name counts
  EXPECT_TRUE(dir_has_any_marker(dir.path(), markers));
  fs::create_symlink(dir.path() / "missing", dir.path() / "go.mod");  // a dangling link does not
  // package.json still exists and would match, so the dangling link is checked with a list of its
  // own.
  const std::string_view only_go[] = {"go.mod"};
  EXPECT_FALSE(dir_has_any_marker(dir.path(), only_go));
}

// Markers count in the root, one level below packages or apps, and in src-tauri. The deeper
// packages/web/app is not searched.
TEST(LanguageTable, ProjectHasLanguage) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string ext;
    bool expected;
  };
  const Case cases[] = {
      {"no markers", {"src/main.ts"}, "ts", false},
      {"root marker", {"tsconfig.json"}, "ts", true},
      {"package one level below packages", {"packages/web/package.json"}, "ts", true},
      {"package two levels below packages", {"packages/web/app/package.json"}, "ts", false},
      {"package below apps", {"apps/site/package.json"}, "ts", true},
      {"tauri crate", {"src-tauri/Cargo.toml"}, "rs", true},
      {"other language's marker", {"go.mod"}, "py", false},
      {"python marker", {"requirements.txt"}, "py", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The files are empty: their presence alone decides.
    for (const auto& f : c.files) dir.write(f, "");
    EXPECT_EQ(project_has_language(dir.path(), *lookup_by_extension(c.ext)), c.expected) << c.name;
  }
}

TEST(LanguageTable, ProjectHasLanguageDoesNotFollowLinksAndSurvivesUnlistableApps) {
  const auto& ts = *lookup_by_extension("ts");
  TempDir outside;
  outside.write("pkg/package.json", "{}");
  TempDir linked;
  fs::create_directories(linked.path() / "apps");
  // The link's target does hold a package.json, so following it would turn the result to true.
  fs::create_directory_symlink(outside.path() / "pkg", linked.path() / "apps" / "web");
  EXPECT_FALSE(project_has_language(linked.path(), ts));

  // apps is a plain file here, so it cannot be listed; packages is still examined.
  TempDir mixed;
  mixed.write("apps", "not a directory");
  mixed.write("packages/ui/jsconfig.json", "{}");
  EXPECT_TRUE(project_has_language(mixed.path(), ts));
}

}  // namespace
}  // namespace korvane::lsp
