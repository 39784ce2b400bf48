// References and edit diagnostics after files were changed by commands (sed, printf >>) that no
// server is told of: the answer follows the files as they are now. Real servers; skipped, saying
// why, only where one is missing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "installed_servers.hpp"
#include "json/dump.hpp"
#include "json/json_utils.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "modules/agents/tools/exec_command.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "process/run.hpp"
#include "test_database.hpp"
#include "test_paths.hpp"
#include "tool_edits.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::changed_files_real_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::installed_servers;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

struct Edit {
  std::string command;            // run by sh in the project, with a clean HOME
  std::string query;              // asked after the command
  std::vector<std::string> uses;  // "file:line", every reference expected, in order
};

struct ChangeCase {
  const char* name;
  std::string extension;
  Files files;
  std::string query;
  std::vector<std::string> uses;  // before any command
  std::vector<Edit> edits;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The references of the one declaration the query names, as sorted "file:line" texts.
std::vector<std::string> uses_of(LspRegistry& registry, const TempDir& dir,
                                 const std::string& query) {
  const auto found = registry.find_references(std::nullopt, std::nullopt, dir.path(), query,
                                              std::nullopt, std::nullopt, 50, false);
  EXPECT_TRUE(found.target.has_value())
      << query << ": " << quorl::json::value_to_json_string(quorl::json::to_value(found));
  std::vector<std::string> uses;
  for (const auto& r : found.references) uses.push_back(fmt::format("{}:{}", r.path, r.line));
  std::sort(uses.begin(), uses.end());
  return uses;
}

// Runs command in the project as exec_command does (in a login sh), telling the registry's
// sessions.
void run_command(const LspRegistry& registry, const fs::path& root, const std::string& command) {
  const agents::tools::ExecCommand exec(root.string(), "sh", registry.command_runs());
  const auto ran = exec.call(agents::tools::ExecCommandArgs{command});
  ASSERT_TRUE(ran && ran->exit_code == 0) << command << "\n"
                                          << (ran ? ran->stderr_text : std::string());
}

class CommandEdits : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(CommandEdits, ReferencesFollowTheFilesOnDisk) {
  const ChangeCase& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  LineRecorder lines;
  LspRegistry registry(installed_servers(), lines.sink(), {}, lsp_testing::patient_waits());
  // Opened files would be re-sent from disk; the test file is one the server only loaded.
  Files analysed;
  for (const auto& file : c.files) {
    if (!file.first.ends_with("_test.go")) analysed.push_back(file);
  }
  lsp_testing::wait_for_first_analysis(registry, dir, analysed);
  EXPECT_EQ(uses_of(registry, dir, c.query), c.uses);

  for (const auto& edit : c.edits) {
    run_command(registry, dir.path(), edit.command);
    EXPECT_EQ(uses_of(registry, dir, edit.query), edit.uses)
        << edit.command << "\n"
        << ::testing::PrintToString(lines.lines());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CommandEdits,
    ::testing::Values(
        ChangeCase{"python",
                   "py",
                   {{"pyproject.toml", "[project]\nname = \"pkg\"\n"},
                    {"pkg/__init__.py", ""},
                    {"pkg/tags.py", "class Tag:\n    pass\n"},
                    {"pkg/utils.py",
                     "from pkg.tags import Tag\n"
                     "\n"
                     "\n"
                     "def make() -> Tag:\n"
                     "    return Tag()\n"},
                    {"pkg/more.py", "import pkg.tags\n"}},
                   "Tag",
                   {"pkg/utils.py:1", "pkg/utils.py:4", "pkg/utils.py:5"},
                   {// utils.py no longer names Tag: none of its old references may stay.
                    {"sed -i 's/\\bTag\\b/RenamedTag/g; s/^from pkg.tags import RenamedTag/"
                     "RenamedTag = int/' pkg/utils.py",
                     "Tag",
                     {}},
                    // Three uses appended to a file the server loaded from disk.
                    {"printf 'a = pkg.tags.Tag()\\nb = pkg.tags.Tag()\\nc = pkg.tags.Tag()\\n' "
                     ">> pkg/more.py",
                     "Tag",
                     {"pkg/more.py:2", "pkg/more.py:3", "pkg/more.py:4"}}}},
        ChangeCase{"go",
                   "go",
                   {{"go.mod", "module example.com/demo\n\ngo 1.19\n"},
                    {"reader.go",
                     "package demo\n"
                     "\n"
                     "func NewReaderSize(size int) int { return size }\n"},
                    {"main.go",
                     "package demo\n"
                     "\n"
                     "func use() int {\n"
                     "\treturn NewReaderSize(1)\n"
                     "}\n"},
                    // Test files are not indexed, so nothing but the change itself can bring
                    // the server this one's new text.
                    {"reader_test.go",
                     "package demo\n"
                     "\n"
                     "import \"testing\"\n"
                     "\n"
                     "func TestSize(t *testing.T) {\n"
                     "\t_ = NewReaderSize(1) + NewReaderSize(2)\n"
                     "}\n"}},
                   "NewReaderSize",
                   {"main.go:4", "reader_test.go:6", "reader_test.go:6"},
                   {// Renamed everywhere, declaration included, then one more use appended.
                    {"sed -i 's/NewReaderSize/NewReaderWithSize/g' *.go && printf "
                     "'\\nfunc TestMore(t *testing.T) { _ = NewReaderWithSize(3) }\\n' >> "
                     "reader_test.go",
                     "NewReaderWithSize",
                     {"main.go:4", "reader_test.go:6", "reader_test.go:6", "reader_test.go:9"}}}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A file edited through the tools after a command changed what it depends on: the edit's
// diagnostics are about the files as they are now, the error on the edit after the breaking
// command and none on the one after the mending command.
struct DependencyCase {
  const char* name;
  std::string extension;
  Files files;
  Files edited_before;  // written through the tools first, each clean
  std::string edited;   // the file edited after each command
  std::string breaking;
  std::string error;  // "line:message" start of the error the breaking command causes
  std::string mending;
};

void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }

class DependencyChangedByACommand : public ::testing::TestWithParam<DependencyCase> {};

TEST_P(DependencyChangedByACommand, TheNextEditIsJudgedAgainstTheFilesOnDisk) {
  DependencyCase c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  if (c.files.empty()) {
    auto bufio = lsp_testing::bufio_module();
    if (!bufio) GTEST_SKIP() << "Go's own sources are not installed here";
    c.files = std::move(*bufio);
  }
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  LineRecorder lines;
  auto registry = std::make_shared<LspRegistry>(
      installed_servers(), lines.sink(), walk::GitEnvironment{}, lsp_testing::patient_waits());
  lsp_testing::ToolEdits edits(dir.path(), registry);
  const auto log = [&] { return ::testing::PrintToString(lines.lines()); };
  for (const auto& [name, text] : c.edited_before) {
    const auto out = edits.write(name, text);
    EXPECT_EQ(lsp_testing::diagnostic_messages(out), std::vector<std::string>{})
        << name << ": " << quorl::json::dump(out) << "\n"
        << log();
  }
  std::string text = c.edited_before.back().second;

  run_command(*registry, dir.path(), c.breaking);
  text += c.extension == "py" ? "# after the command\n" : "// after the command\n";
  const auto broken = edits.write(c.edited, text);
  const auto messages = lsp_testing::diagnostic_messages(broken);
  ASSERT_TRUE(messages.has_value()) << quorl::json::dump(broken) << "\n" << log();
  EXPECT_TRUE(std::any_of(messages->begin(), messages->end(), [&](const std::string& m) {
    return m.starts_with(c.error);
  })) << ::testing::PrintToString(*messages);

  run_command(*registry, dir.path(), c.mending);
  text += c.extension == "py" ? "# mended\n" : "// mended\n";
  const auto mended = edits.write(c.edited, text);
  EXPECT_EQ(lsp_testing::diagnostic_messages(mended), std::vector<std::string>{})
      << quorl::json::dump(mended) << "\n"
      << log();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DependencyChangedByACommand,
    ::testing::Values(
        DependencyCase{"python",
                       "py",
                       {{"pyproject.toml", "[project]\nname = \"pkg\"\n"},
                        {"pkg/__init__.py", ""},
                        {"pkg/a.py", "def foo():\n    return 1\n"}},
                       {{"pkg/b.py", "from pkg.a import foo\n\nx = foo()\n"}},
                       "pkg/b.py",
                       "sed -i 's/foo/bar/' pkg/a.py",
                       "1:\"foo\" is unknown import symbol",
                       "sed -i 's/bar/foo/' pkg/a.py"},
        DependencyCase{"go",
                       "go",
                       {},  // Go's own bufio
                       {{"use.go",
                         "package bufio\n\nimport \"os\"\n\nfunc useSize() *Reader {\n"
                         "\treturn NewReaderSize(os.Stdin, 16)\n}\n"}},
                       "use.go",
                       "sed -i 's/NewReaderSize/NewReaderWithSize/g' bufio.go",
                       "6:undeclared name: NewReaderSize",
                       "sed -i 's/NewReaderWithSize/NewReaderSize/g' bufio.go"},
        // The changed file was edited through the tools before: the server holds it open.
        DependencyCase{
            "typescript",
            "ts",
            {{"tsconfig.json", "{\"compilerOptions\": {\"strict\": true}}\n"}},
            {{"src/calc.ts",
              "export function add(a: number, b: number): number {\n  return a + b;\n}\n"},
             {"src/main.ts", "import { add } from \"./calc\";\nexport const y = add(1, 2);\n"}},
            "src/main.ts",
            "sed -i 's/add/plus/g' src/calc.ts",
            "1:Module '\"./calc\"' has no exported member 'add'.",
            "sed -i 's/plus/add/g' src/calc.ts"}),
    [](const ::testing::TestParamInfo<DependencyCase>& info) {
      return std::string(info.param.name);
    });

// What a command installs where the server reads dependencies (a package copied into git-ignored
// vendor/ as `composer require` does, a module required in go.mod as `go get` writes it, a package
// in pyright's configured environment) reaches the server: the next edit that uses it is clean,
// and the one after, with a real fault, shows that fault.
struct InstallCase {
  const char* name;
  std::string extension;
  std::string project;  // the folder below the temporary one that is the project
  Files files;
  std::string edited;
  std::string before;  // written through the tools before the command: the server runs
  std::string command;
  std::string uses;        // the edited file's text using what the command installed
  std::string faulty;      // the same with a fault in the installed thing's use
  std::string fault;       // "line:message" start of that fault's diagnostic
  std::string setup = {};  // run in the project before anything else (an environment made)
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class InstalledByACommand : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstalledByACommand, TheNextEditsSeeIt) {
  const InstallCase& c = GetParam();
  const LanguageConfig& config = *lookup_by_extension(c.extension);
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  const auto root = dir.path() / c.project;
  LineRecorder lines;
  auto registry = std::make_shared<LspRegistry>(
      installed_servers(), lines.sink(), walk::GitEnvironment{}, lsp_testing::patient_waits());
  lsp_testing::ToolEdits edits(root, registry);
  const auto log = [&] { return ::testing::PrintToString(lines.lines()); };
  if (!c.setup.empty()) {
    const auto made = process::run(process::Command{"sh", {"-c", c.setup}, root},
                                   process::RunOptions{.timeout = std::chrono::minutes(2)});
    if (!made || made->status.code != 0) {
      GTEST_SKIP() << "`" << c.setup
                   << "` cannot run here: " << (made ? made->err.bytes : made.error().to_string());
    }
  }
  const auto started = edits.write(c.edited, c.before);
  ASSERT_TRUE(lsp_testing::diagnostic_messages(started).has_value())
      << quorl::json::dump(started) << "\n"
      << log();

  ASSERT_NO_FATAL_FAILURE(run_command(*registry, root, c.command));

  const auto clean = edits.write(c.edited, c.uses);
  EXPECT_EQ(lsp_testing::diagnostic_messages(clean), std::vector<std::string>{})
      << quorl::json::dump(clean) << "\n"
      << log();
  const auto faulty = edits.write(c.edited, c.faulty);
  const auto messages = lsp_testing::diagnostic_messages(faulty);
  ASSERT_TRUE(messages.has_value()) << quorl::json::dump(faulty) << "\n" << log();
  EXPECT_TRUE(std::any_of(messages->begin(), messages->end(),
                          [&](const std::string& m) { return m.starts_with(c.fault); }))
      << ::testing::PrintToString(*messages) << "\n"
      << log();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, InstalledByACommand,
    ::testing::Values(
        InstallCase{
            "php_vendor",
            "php",
            "app",
            {{"app/composer.json", "{\"autoload\": {\"psr-4\": {\"App\\\\\": \"src/\"}}}\n"},
             {"app/.gitignore", "/vendor/\n"},
             {"app/src/Other.php", "<?php\nnamespace App;\n\nclass Other {}\n"},
             {"package/src/Thing7.php",
              "<?php\nnamespace Acme\\Http;\n\nclass Thing7\n{\n"
              "    public function id(): int { return 7; }\n}\n"},
             {"package/composer.json", "{\"name\": \"acme/http\"}\n"}},
            "src/Main.php",
            "<?php\nnamespace App;\n\nfunction main(): void {}\n",
            // Composer copies the package and writes its lock and autoloader.
            "mkdir -p vendor/acme && cp -r ../package vendor/acme/http && "
            "printf '{\"require\": {\"acme/http\": \"*\"}}\\n' > composer.json",
            "<?php\nnamespace App;\n\nfunction main(): void\n{\n"
            "    (new \\Acme\\Http\\Thing7())->id();\n}\n",
            "<?php\nnamespace App;\n\nfunction main(): void\n{\n"
            "    (new \\Acme\\Http\\Thing7())->idd();\n}\n",
            "6:Undefined method 'idd'"},
        InstallCase{
            "go_module_required",
            "go",
            "app",
            {{"app/go.mod", "module example.com/app\n\ngo 1.19\n"},
             {"lib/go.mod", "module example.com/lib\n\ngo 1.19\n"},
             {"lib/lib.go", "package lib\n\nfunc Hello() string { return \"hi\" }\n"}},
            "main.go",
            "package main\n\nfunc main() {}\n",
            "go mod edit -require=example.com/lib@v0.0.0 -replace=example.com/lib=../lib",
            "package main\n\nimport \"example.com/lib\"\n\nfunc main() { _ = lib.Hello() }\n",
            "package main\n\nimport \"example.com/lib\"\n\nfunc main() { _ = lib.Helo() }\n",
            "5:Helo not declared by package lib"},
        InstallCase{"python_configured_environment",
                    "py",
                    "app",
                    {{"app/pyproject.toml",
                      "[project]\nname = \"app\"\n\n[tool.pyright]\nvenvPath = \".\"\nvenv = "
                      "\".venv\"\n"},
                     {"app/.venv/pyvenv.cfg", "home = /usr/bin\n"},
                     {"app/.venv/lib/python3.11/site-packages/.keep", ""},
                     {"package/localpkg/__init__.py", "def hello() -> str:\n    return \"hi\"\n"}},
                    "main.py",
                    "x = 1\n",
                    "cp -r ../package/localpkg .venv/lib/python3.11/site-packages/",
                    "import localpkg\n\nlocalpkg.hello()\n",
                    "import localpkg\n\nlocalpkg.helo()\n",
                    "3:\"helo\" is not a known attribute of module \"localpkg\""},
        // An editable install as setuptools' `setup.py develop` makes it: easy-install.pth and
        // an .egg-link in the environment, the package where it was. The environment is a real
        // one, and the settings that name it are written as TOML allows.
        InstallCase{"python_editable_develop",
                    "py",
                    "app",
                    {{"app/pyproject.toml",
                      "[project]\nname = \"app\"\n\n[tool.pyright] # the environment\n"
                      "venvPath = '.'\nvenv = '.venv'\n"},
                     {"package/setup.py",
                      "from setuptools import setup\n\nsetup(name=\"localpkg\", version=\"0.1\", "
                      "packages=[\"localpkg\"])\n"},
                     {"package/localpkg/__init__.py", "def hello() -> str:\n    return \"hi\"\n"}},
                    "main.py",
                    "x = 1\n",
                    "cd ../package && ../app/.venv/bin/python setup.py -q develop",
                    "import localpkg\n\nlocalpkg.hello()\n",
                    "import localpkg\n\nlocalpkg.helo()\n",
                    "3:\"helo\" is not a known attribute of module \"localpkg\"",
                    "python3 -m venv .venv"},
        // An editable install as pip makes one from pyproject.toml (PEP 660): a path file named
        // __editable__ and the distribution's metadata, written as pip writes them (pip cannot
        // build here without the wheel package).
        InstallCase{
            "python_editable_pep660",
            "py",
            "app",
            {{"app/pyproject.toml",
              "[project]\nname = \"app\"\n\n[tool.pyright]\nvenvPath = \".\"\nvenv = "
              "\".venv\"\n"},
             {"app/.venv/pyvenv.cfg", "home = /usr/bin\n"},
             {"app/.venv/lib/python3.11/site-packages/.keep", ""},
             {"package/localpkg/__init__.py", "def hello() -> str:\n    return \"hi\"\n"}},
            "main.py",
            "x = 1\n",
            "s=.venv/lib/python3.11/site-packages && cd ../package && pwd > "
            "../app/$s/__editable__.localpkg-0.1.pth && mkdir ../app/$s/localpkg-0.1.dist-info "
            "&& printf 'Metadata-Version: 2.1\\nName: localpkg\\nVersion: 0.1\\n' > "
            "../app/$s/localpkg-0.1.dist-info/METADATA",
            "import localpkg\n\nlocalpkg.hello()\n",
            "import localpkg\n\nlocalpkg.helo()\n",
            "3:\"helo\" is not a known attribute of module \"localpkg\""},
        // The server's own configuration written by a command: pyright reads it anew.
        InstallCase{"python_config_written",
                    "py",
                    "app",
                    {{"app/pyproject.toml", "[project]\nname = \"app\"\n"},
                     {"app/libs/shared/util.py", "def helper() -> int:\n    return 1\n"}},
                    "main.py",
                    "x = 1\n",
                    "printf '{\"extraPaths\": [\"libs/shared\"]}\\n' > pyrightconfig.json",
                    "import util\n\nutil.helper()\n",
                    "import util\n\nutil.helpr()\n",
                    "3:\"helpr\" is not a known attribute of module \"util\""},
        InstallCase{"python_pyproject_table_written",
                    "py",
                    "app",
                    {{"app/pyproject.toml", "[project]\nname = \"app\"\n"},
                     {"app/libs/shared/util.py", "def helper() -> int:\n    return 1\n"}},
                    "main.py",
                    "x = 1\n",
                    "printf '\\n[tool.pyright]\\nextraPaths = [\\n  \\047libs/shared\\047,\\n]\\n' "
                    ">> pyproject.toml",
                    "import util\n\nutil.helper()\n",
                    "import util\n\nutil.helpr()\n",
                    "3:\"helpr\" is not a known attribute of module \"util\""}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.name); });

// The usual set-up of a benchmark run: an activated environment first on PATH and no pyright
// settings, so pyright asks that interpreter for its search paths. A package installed into it
// by a command after the server started (copied in, or an editable `setup.py develop`) is seen
// by the next edits. The commands name the environment's interpreter: a login shell's profile
// may put another first on PATH. Run as the program runs: the tools through tool-call, whose whole
// environment (PATH) is the activated one; the test's own environment is left alone.
class DefaultInterpreter : public ::testing::TestWithParam<const char*> {};

TEST_P(DefaultInterpreter, AnInstallIntoTheActivatedEnvironmentReachesTheNextEdits) {
  const LanguageConfig& config = *lookup_by_extension("py");
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir dir;
  dir.write("app/pyproject.toml", "[project]\nname = \"app\"\n");
  dir.write("pkg/setup.py",
            "from setuptools import setup\n\nsetup(name=\"localpkg\", version=\"0.1\", "
            "packages=[\"localpkg\"])\n");
  dir.write("pkg/localpkg/__init__.py", "def hello() -> str:\n    return \"hi\"\n");
  const auto venv = dir.path() / "venv";
  const auto made = process::run(process::Command{"python3", {"-m", "venv", venv.string()}},
                                 process::RunOptions{.timeout = std::chrono::minutes(2)});
  if (!made || made->status.code != 0) {
    GTEST_SKIP() << "python3 -m venv cannot run here: "
                 << (made ? made->err.bytes : made.error().to_string());
  }
  const auto argument = [](std::string_view key, const std::string& value) {
    return quorl::json::dump(nlohmann::ordered_json{{key, value}});
  };
  const auto write = [](const std::string& text) {
    return quorl::json::dump(nlohmann::ordered_json{{"path", "main.py"}, {"content", text}});
  };
  const std::string read = argument("path", "main.py");
  korvane::testing::TestDatabase database;
  const char* path = std::getenv("PATH");
  const auto ran = process::run(
      process::Command{
          "env",
          {"PATH=" + (venv / "bin").string() +
               ":" KORVANE_SOURCE_DIR "/.deps/npm/node_modules/.bin:" +
               (path ? path : "/usr/bin:/bin"),
           "VIRTUAL_ENV=" + venv.string(), std::string(KORVANE_BIN_DIR) + "/tool-call", "--db",
           database.path().string(), (dir.path() / "app").string(), "write_file", write("x = 1\n"),
           "exec_command", argument("cmd", GetParam()), "read_file", read, "write_file",
           write("import localpkg\n\nlocalpkg.hello()\n"), "read_file", read, "write_file",
           write("import localpkg\n\nlocalpkg.helo()\n")}},
      process::RunOptions{.timeout = std::chrono::minutes(5)});
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_EQ(ran->status.code, 0) << ran->err.bytes;
  std::vector<quorl::json::Value> results;
  std::istringstream lines(ran->out.bytes);
  for (std::string line; std::getline(lines, line);) {
    auto value = quorl::json::parse(line);
    results.push_back(value ? *value : quorl::json::Value(line));
  }
  const auto all = ran->out.bytes + "\n" + ran->err.bytes;
  ASSERT_EQ(results.size(), 6u) << all;
  EXPECT_EQ(results[1].value("exit_code", -1), 0) << all;
  EXPECT_EQ(lsp_testing::diagnostic_messages(results[3]), std::vector<std::string>{}) << all;
  EXPECT_EQ(lsp_testing::diagnostic_messages(results[5]),
            std::vector<std::string>{"3:\"helo\" is not a known attribute of module \"localpkg\""})
      << all;
}

INSTANTIATE_TEST_SUITE_P(
    Installs, DefaultInterpreter,
    ::testing::Values("cp -r ../pkg/localpkg \"$(\"$VIRTUAL_ENV/bin/python\" -c 'import sysconfig; "
                      "print(sysconfig.get_paths()[\"purelib\"])')\"",
                      "cd ../pkg && \"$VIRTUAL_ENV/bin/python\" setup.py -q develop"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      return std::string(info.index == 0 ? "copied" : "editable");
    });

// intelephense 1.10 announces its rounds with notifications of its own (indexingStarted,
// indexingEnded) and reads an edit sent during a round against the index from before it: after a
// command renames a method in 200 vendored classes, and after it renames it back, the next edit
// is judged against the classes as they are now.
TEST(OlderIntelephense, EditsAfterACommandAreReadAgainstTheNewIndex) {
  const fs::path old_bin = KORVANE_SOURCE_DIR "/.deps/npm-intelephense-1.10/node_modules/.bin";
  if (!fs::exists(old_bin / "intelephense")) {
    GTEST_SKIP() << "intelephense 1.10.4 is not installed here (scripts/setup.sh installs it)";
  }
  TempDir dir;
  dir.write("composer.json", "{\"autoload\": {\"psr-4\": {\"App\\\\\": \"src/\"}}}\n");
  for (int i = 1; i <= 200; ++i) {
    dir.write(fmt::format("vendor/acme/pkg/src/Class{}.php", i),
              fmt::format("<?php\nnamespace Acme\\Pkg;\n\nclass Class{}\n{{\n"
                          "    public function id(): int {{ return {}; }}\n}}\n",
                          i, i));
  }
  const std::string main =
      "<?php\nnamespace App;\n\nfunction main(): void\n{\n"
      "    (new \\Acme\\Pkg\\Class7())->id();\n}\n";
  ServerSearch search = installed_servers();
  search.path = old_bin.string() + ":" + search.path;
  LineRecorder lines;
  auto registry = std::make_shared<LspRegistry>(search, lines.sink(), walk::GitEnvironment{},
                                                lsp_testing::patient_waits());
  lsp_testing::ToolEdits edits(dir.path(), registry);
  const auto log = [&] { return ::testing::PrintToString(lines.lines()); };
  const auto first = edits.write("src/Main.php", main);
  ASSERT_EQ(lsp_testing::diagnostic_messages(first), std::vector<std::string>{})
      << quorl::json::dump(first) << "\n"
      << log();
  const std::string undefined = "6:Undefined method 'id'.";
  const struct {
    std::string command;
    std::vector<std::string> expected;
  } steps[] = {
      {"sed -i 's/function id/function ident/' vendor/acme/pkg/src/*.php", {undefined}},
      {"sed -i 's/function ident/function id/' vendor/acme/pkg/src/*.php", {}},
  };
  std::string text = main;
  for (const auto& step : steps) {
    run_command(*registry, dir.path(), step.command);
    text += "// after the command\n";
    const auto out = edits.write("src/Main.php", text);
    EXPECT_EQ(lsp_testing::diagnostic_messages(out), step.expected)
        << step.command << "\n"
        << quorl::json::dump(out) << "\n"
        << log();
  }
}

}  // namespace
}  // namespace korvane::lsp::changed_files_real_tests
