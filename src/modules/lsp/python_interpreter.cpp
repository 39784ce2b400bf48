/*
 * Runs a short script in the project's Python to learn its site folders and lists what sits
 * directly in such folders, passing over a program that gives no usable answer or a folder that
 * cannot be read instead of reporting an error.
 */
#include "modules/lsp/python_interpreter.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "json/parse.hpp"
#include "process/run.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

// An interpreter that takes longer than this to start and answer is none pyright could use soon.
constexpr std::chrono::seconds kQueryLimit{10};

constexpr const char* kQuery =
    "import json, site, sys\n"
    "sites = list(site.getsitepackages())\n"
    "if site.ENABLE_USER_SITE:\n"
    "    sites.append(site.getusersitepackages())\n"
    "json.dump(sites, sys.stdout)\n";

}  // namespace

std::vector<fs::path> default_interpreter_sites(const fs::path& root) {
  for (const char* program : {"python3", "python"}) {
    process::Command command{program, {"-c", kQuery}, root};
    command.hide_own_settings = true;
    const auto ran =
        process::run(command, process::RunOptions{.timeout = kQueryLimit, .max_capture = 1 << 20});
    if (!ran || ran->status.code != 0) continue;
    const auto answer = quorl::json::parse(ran->out.bytes);
    if (!answer || !answer->is_array()) continue;
    std::vector<fs::path> sites;
    for (const auto& site : *answer) {
      if (site.is_string() && fs::path(site.get<std::string>()).is_absolute()) {
        sites.emplace_back(site.get<std::string>());
      }
    }
    // The first program to print a JSON array settles it, even when no absolute path was in it and
    // the list is empty.
    return sites;
  }
  return {};
}

std::vector<fs::path> site_entries(const std::vector<fs::path>& sites) {
  std::vector<fs::path> entries;
  for (const auto& site : sites) {
    std::error_code ec;
    if (!fs::is_directory(site, ec)) continue;
    entries.push_back(site);
    // A listing that fails midway ends the loop through ec; the entries read so far stay and the
    // next folder follows.
    for (fs::directory_iterator it(site, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      entries.push_back(it->path());
    }
  }
  return entries;
}

}  // namespace korvane::lsp
