// What counts as a Python server's dependency and configuration: pyproject.toml read as TOML,
// the files of an environment that change what the interpreter imports, the digest of pyright's
// own settings, the entries of an outside site folder, and the interpreter asked for its sites.

#include "modules/lsp/dependency_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "modules/lsp/pyproject.hpp"
#include "modules/lsp/python_interpreter.hpp"
#include "temp_dir.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct TableCase {
  const char* name;
  std::string text;
  std::optional<std::string> venv;  // none: no table
  std::optional<std::string> venv_path = std::nullopt;
};

TEST(PyprojectTable, ReadsTheSettingsAsTomlWritesThem) {
  const TableCase cases[] = {
      {"one-line strings", "[tool.pyright]\nvenvPath = \".\"\nvenv = \".venv\"\n", ".venv", "."},
      {"literal strings, a comment on the header",
       "[tool.pyright] # the env\nvenvPath = '.'\nvenv = 'env'\n", "env", "."},
      {"inline table", "[tool]\npyright = { venv = \"e\", venvPath = \"p\" }\n", "e", "p"},
      {"dotted keys", "tool.pyright.venv = \"d\"\n", "d"},
      {"spaced header", "[ tool . pyright ]\nvenv = \"s\"\n", "s"},
      {"escapes", "[tool.pyright]\nvenv = \"a\\\"b\\u00e9\"\n", "a\"b\xc3\xa9"},
      {"multi-line array beside",
       "[tool.pyright]\nextraPaths = [\n  'libs/a',\n  \"libs/b\",\n]\nvenv = \"m\"\n", "m"},
      {"not a string", "[tool.pyright]\nvenv = 3\n", std::nullopt},
      {"beyond ASCII in a comment and strings",
       "# caf\xc3\xa9\nx = \"\"\"a\"\"\"\" # \xc3\xa9\n[tool.pyright]\nvenv = '\xc3\xa9'\n",
       "\xc3\xa9"},
      {"no table", "[project]\nname = \"app\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_pyright_table(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
    if (std::string_view(c.name) == "no table") {
      EXPECT_FALSE(read->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(read->has_value()) << c.name;
    EXPECT_EQ((*read)->venv, c.venv) << c.name;
    EXPECT_EQ((*read)->venv_path, c.venv_path) << c.name;
  }
  // Refused with a message, never read past the fault (the reader asserts on some of these).
  for (const char* text : {"[tool.pyright]\nvenv = \".venv\n", "[\nroot = 1\n",
                           "[tool.pyright]\nvenv = \"v\" \xc2\xa1\n", "\xef\xbb\xafoj]"}) {
    const auto broken = read_pyright_table(text);
    ASSERT_FALSE(broken.has_value()) << text;
    EXPECT_FALSE(broken.error().empty()) << text;
  }
}

// Two files that say the same in other words read the same; a changed setting does not.
TEST(PyprojectTable, TheCanonicalFormFollowsTheSettingsNotTheirSpelling) {
  const auto canonical = [](const std::string& text) {
    const auto read = read_pyright_table(text);
    EXPECT_TRUE(read && *read) << text;
    return read && *read ? (*read)->canonical : std::string();
  };
  const std::string base = canonical("[tool.pyright]\nvenv = \".venv\"\nextraPaths = [\"a\"]\n");
  EXPECT_EQ(canonical("[tool.pyright] # x\nextraPaths = [\n  'a',\n]\nvenv='.venv'\n"), base);
  EXPECT_EQ(canonical("[project]\nname = \"other\"\n[tool.pyright]\nvenv = \".venv\"\n"
                      "extraPaths = [\"a\"]\n"),
            base);
  EXPECT_NE(canonical("[tool.pyright]\nvenv = \".venv\"\nextraPaths = [\"a\", \"b\"]\n"), base);
}

TEST(PythonDependency, CountsWhatChangesTheImports) {
  const struct {
    const char* path;
    bool counts;
  } cases[] = {
      {"site-packages/pkg/mod.py", true},
      {"site-packages/pkg/mod.pyi", true},
      {"site-packages/easy-install.pth", true},
      {"site-packages/__editable__.localpkg-0.1.pth", true},
      {"site-packages/localpkg.egg-link", true},
      {"site-packages/localpkg-0.1.dist-info/METADATA", true},
      {"site-packages/localpkg-0.1.dist-info/direct_url.json", true},
      {"site-packages/localpkg.egg-info/top_level.txt", true},
      {"site-packages/pkg/README.txt", false},
      {"site-packages/pkg/data.json", false},
      {"site-packages/pkg/native.so", false},
  };
  for (const auto& c : cases) EXPECT_EQ(python_dependency(c.path), c.counts) << c.path;
}

// A configured environment's site-packages, walked: editable installs' files count, other
// files do not, and a link inside it is not followed.
TEST(PythonDependency, AConfiguredEnvironmentsFilesAreFound) {
  TempDir dir;
  dir.write("pyrightconfig.json", "{\"venvPath\": \".\", \"venv\": \"env\"}\n");
  const std::string site = "env/lib/python3.11/site-packages/";
  for (const char* name : {"easy-install.pth", "localpkg.egg-link", "pkg/__init__.py",
                           "pkg/types.pyi", "pkg/README.txt", "pkg-1.0.dist-info/METADATA"}) {
    dir.write(site + name, "x\n");
  }
  dir.write("elsewhere/hidden.py", "x = 1\n");
  fs::create_directory_symlink(dir / "elsewhere", dir / (site + "linked"));
  const auto found = dependency_files(*lookup_by_extension("py"), dir.path());
  std::vector<std::string> relative;
  for (const auto& f : found) relative.push_back(fs::relative(f, dir.path()).string());
  std::sort(relative.begin(), relative.end());
  EXPECT_EQ(relative,
            (std::vector<std::string>{site + "easy-install.pth", site + "localpkg.egg-link",
                                      site + "pkg-1.0.dist-info/METADATA", site + "pkg/__init__.py",
                                      site + "pkg/types.pyi", "pyrightconfig.json"}));
}

TEST(PyrightConfiguration, ChangesOnlyWithWhatPyrightReadsAtItsStart) {
  TempDir dir;
  EXPECT_EQ(pyright_configuration(dir.path()), std::string());
  dir.write("pyproject.toml", "[project]\nname = \"app\"\n");
  const auto none = pyright_configuration(dir.path());
  ASSERT_TRUE(none.has_value());
  dir.write("pyproject.toml", "[project]\nname = \"app\"\ndependencies = [\"x\"]\n");
  EXPECT_EQ(pyright_configuration(dir.path()), none) << "a change outside [tool.pyright]";
  dir.write("pyproject.toml", "[project]\nname = \"app\"\n[tool.pyright]\nvenv = \"e\"\n");
  const auto table = pyright_configuration(dir.path());
  EXPECT_NE(table, none);
  dir.write("pyproject.toml", "[project]\nname = \"app\"\n[tool.pyright]\nvenv = \"e\"\n");
  EXPECT_EQ(pyright_configuration(dir.path()), table) << "the same bytes written again";
  // A file that is no TOML still differs from what it was, and from its repair.
  dir.write("pyproject.toml", "[tool.pyright]\nvenv = \"e\n");
  const auto broken = pyright_configuration(dir.path());
  EXPECT_NE(broken, table);
  // pyrightconfig.json, where there is one, is what pyright reads.
  dir.write("pyrightconfig.json", "{\"extraPaths\": [\"libs\"]}\n");
  const auto config = pyright_configuration(dir.path());
  EXPECT_NE(config, broken);
  dir.write("pyproject.toml", "[tool.pyright]\nvenv = \"f\"\n");
  EXPECT_EQ(pyright_configuration(dir.path()), config);
}

// An outside site folder is listed, not walked: the folder and what is directly in it.
TEST(SiteEntries, AreTheFoldersAndTheirDirectEntries) {
  TempDir dir;
  dir.write("site/pkg/deep/mod.py", "x = 1\n");
  dir.write("site/easy-install.pth", "/x\n");
  dir.write("site/pkg-1.0.dist-info/METADATA", "Name: pkg\n");
  const auto entries = site_entries({dir / "site", dir / "missing"});
  std::vector<std::string> relative;
  for (const auto& e : entries) relative.push_back(fs::relative(e, dir.path()).string());
  std::sort(relative.begin(), relative.end());
  EXPECT_EQ(relative, (std::vector<std::string>{"site", "site/easy-install.pth", "site/pkg",
                                                "site/pkg-1.0.dist-info"}));
}

}  // namespace
}  // namespace korvane::lsp
