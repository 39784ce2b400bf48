#include "modules/lsp/dependency_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "files/file_io.hpp"
#include "json/parse.hpp"
#include "modules/lsp/pyproject.hpp"
#include "process/fd.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

// Settings files are small; anything larger is no settings file of a project's.
constexpr std::uintmax_t kSettingsBytes = 1 << 20;

// The files below `folder` that the row's server reads as dependencies (those of its extensions,
// or what its own rule takes), links not followed.
void files_below(const LanguageConfig& config, const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) return;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const bool read = config.is_dependency_file != nullptr
                          ? config.is_dependency_file(it->path())
                          : has_row_extension(config, it->path().filename().native());
    if (read) out.push_back(it->path());
  }
}

std::optional<std::string> read_settings(const fs::path& file) {
  const process::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto text = files::read_fd(fd.get(), kSettingsBytes);
  if (!text || text->size() > kSettingsBytes) return std::nullopt;
  return std::move(*text);
}

// A folder the project names, kept below the root: nothing outside it is the project's to look at.
std::optional<fs::path> below_root(const fs::path& root, const std::string& relative) {
  const fs::path joined = (root / relative).lexically_normal();
  const fs::path back = joined.lexically_relative(root);
  if (back.empty() || *back.begin() == "..") return std::nullopt;
  return joined;
}

}  // namespace

void sort_by_bytes(std::vector<fs::path>& paths) {
  // Element-wise path comparison made the look at 27,000 files take twice as long.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  paths.erase(
      std::unique(paths.begin(), paths.end(),
                  [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
      paths.end());
}

std::vector<fs::path> pyright_environment(const fs::path& root) {
  std::optional<std::string> venv_path;
  std::optional<std::string> venv;
  if (auto text = read_settings(root / "pyrightconfig.json")) {
    // pyright's own settings file wins over pyproject.toml, as pyright reads them.
    if (auto value = quorl::json::parse(*text); value && value->is_object()) {
      if (auto found = value->find("venvPath"); found != value->end() && found->is_string()) {
        venv_path = found->get<std::string>();
      }
      if (auto found = value->find("venv"); found != value->end() && found->is_string()) {
        venv = found->get<std::string>();
      }
    }
  } else if (auto pyproject = read_settings(root / "pyproject.toml")) {
    if (auto table = read_pyright_table(*pyproject); table && *table) {
      venv_path = (*table)->venv_path;
      venv = (*table)->venv;
    }
  }
  if (!venv) return {};
  const auto environment = below_root(root, venv_path.value_or(".") + "/" + *venv);
  if (!environment) return {};
  // lib/python3.X/site-packages, whichever Python made it.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(*environment / "lib", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.starts_with("python") && it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      found.push_back(it->path() / "site-packages");
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool python_dependency(const fs::path& file) {
  // What changes what the interpreter imports: modules and stubs, the path files that editable
  // installs write (.pth, .egg-link), and the metadata of installed distributions.
  const std::string name = file.filename().native();
  const auto extension = file_extension(name);
  if (extension && (*extension == "py" || *extension == "pyi" || *extension == "pth" ||
                    *extension == "egg-link")) {
    return true;
  }
  const std::string folder = file.parent_path().filename().string();
  return folder.ends_with(".dist-info") || folder.ends_with(".egg-info");
}

std::optional<std::string> pyright_configuration(const fs::path& root) {
  // pyright reads pyrightconfig.json when there is one, and then nothing of pyproject.toml.
  if (auto text = read_settings(root / "pyrightconfig.json")) return "pyrightconfig.json\n" + *text;
  auto pyproject = read_settings(root / "pyproject.toml");
  if (!pyproject) return std::string();
  auto table = read_pyright_table(*pyproject);
  // A file pyright cannot read either: its bytes, so that mending it is a change too.
  if (!table) return "pyproject.toml, unread\n" + *pyproject;
  return *table ? "pyproject.toml\n" + (*table)->canonical : std::string();
}

std::vector<fs::path> dependency_files(const LanguageConfig& config, const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto name : config.dependency_files) {
    const fs::path file = root / name;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(file, ec))) files.push_back(file);
  }
  for (const auto folder : config.dependency_folders) files_below(config, root / folder, files);
  if (config.configured_dependency_folders != nullptr) {
    for (const auto& folder : config.configured_dependency_folders(root)) {
      files_below(config, folder, files);
    }
  }
  sort_by_bytes(files);
  return files;
}

}  // namespace korvane::lsp
