#include "patch/binary_pass.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "patch/binary_marking.hpp"
#include "patch/git_path.hpp"
#include "patch/new_files.hpp"
#include "patch/patch_sections.hpp"
#include "text/utf8.hpp"

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

// What diffing one more file costs git, in matches of a name against an index entry: 10,000
// files were diffed in 0.64 s, and naming them all cost 0.9 s more, 10^8 matches.
constexpr std::size_t kMatchesPerFile = 7000;

// Below this many changed files both passes are quick, and one after the text pass is no larger
// than it must be.
constexpr std::size_t kEarlyPassMinFiles = 1000;
// How many of the changed files are read to judge them all.
constexpr std::size_t kSampledFiles = 64;

// The path a section names: its new side, or its old one for a deletion.
const std::string& section_path(const PatchSection& section) {
  return section.new_path.empty() ? section.old_path : section.new_path;
}

// Every change, as a binary patch: the files of the work pathspec are named by the
// pathspec, so git matches no list of names.
tl::expected<DiffPass, std::string> start_whole_pass(const BinaryPassContext& context,
                                                     const Git::Env& env) {
  return DiffPass::start(context.git, context.repo,
                         diff_args(binary_patch_options(), context.base_tree, work_pathspec()), env,
                         context.scratch / "binary-patch");
}

}  // namespace

std::optional<DiffPass> start_binary_pass_early(const BinaryPassContext& context,
                                                const std::vector<std::string>& changed) {
  if (changed.size() < kEarlyPassMinFiles) return std::nullopt;
  std::size_t judged = 0;
  std::size_t not_utf8 = 0;
  const std::size_t step = changed.size() / kSampledFiles;
  for (std::size_t i = 0; i < changed.size(); i += step) {
    // Gone, not a regular file, or larger than new text may be: not judged. A NUL makes git give
    // the file as a binary patch in the text pass already.
    auto bytes = read_regular(context.repo / changed[i], kMaxNewTextBytes);
    if (!bytes || bytes->size() > kMaxNewTextBytes || bytes->find('\0') != std::string::npos) {
      continue;
    }
    ++judged;
    if (!quorl::text::is_valid_utf8(*bytes)) ++not_utf8;
  }
  if (judged == 0 || 2 * not_utf8 <= judged) return std::nullopt;
  auto env = binary_pass_env(context.git, context.repo, context.repository, context.index.git_dir(),
                             context.index.env());
  if (!env) return std::nullopt;
  auto started = start_whole_pass(context, *env);
  if (!started) return std::nullopt;
  return std::move(*started);
}

tl::expected<std::string, std::string> with_binary_patches(const BinaryPassContext& context,
                                                           std::string patch,
                                                           std::optional<DiffPass> early,
                                                           std::size_t entries,
                                                           std::vector<LeftOut>& left_out) {
  const auto sections = split_patch(patch);
  std::vector<std::string> names;
  std::set<std::string> named;
  bool links_dropped = false;
  for (const auto& section : sections) {
    if (quorl::text::is_valid_utf8(section.text)) continue;
    if (section.symlink) {
      left_out.push_back({section_path(section), LeftOutReason::kLinkNotUtf8});
      links_dropped = true;
      continue;
    }
    for (const auto* path : {&section.old_path, &section.new_path}) {
      if (!path->empty() && named.insert(*path).second) names.push_back(*path);
    }
  }
  // A pass started early that no section needs ends with `early`.
  if (names.empty() && !links_dropped) return patch;

  std::map<std::string, std::vector<std::string_view>> binary;
  std::string again;
  if (!names.empty()) {
    tl::expected<std::string, std::string> ran;
    if (early) {
      ran = std::move(*early).finish();
    } else {
      auto env = binary_pass_env(context.git, context.repo, context.repository,
                                 context.index.git_dir(), context.index.env());
      if (!env) return tl::unexpected(std::move(env.error()));
      // Naming the files costs every entry a match against every name; diffing every change
      // again costs the files that need no binary patch.
      const std::size_t matches = names.size() * std::max<std::size_t>(entries, 1);
      const std::size_t spared = sections.size() - std::min(sections.size(), names.size());
      // The names go on one command line, which must stay within the system's limit.
      if (matches <= kMatchesPerFile * spared && path_batches(names).size() == 1) {
        std::vector<std::string> pathspec = {"--"};
        pathspec.insert(pathspec.end(), names.begin(), names.end());
        auto args = diff_args(binary_patch_options(), context.base_tree, pathspec);
        args.insert(args.begin(), "--literal-pathspecs");
        ran = run_diff(context.git, context.repository.top, std::move(args), *env,
                       context.scratch / "binary-patch");
      } else {
        auto pass = start_whole_pass(context, *env);
        if (!pass) return tl::unexpected(std::move(pass.error()));
        ran = std::move(*pass).finish();
      }
    }
    if (!ran) return ran;
    again = std::move(*ran);
    // Without renames every section names one path; a change of type gives two, in the order
    // the patch gives them.
    for (const auto& section : split_patch(again)) {
      binary[section_path(section)].push_back(section.text);
    }
  }

  std::string out;
  out.reserve(patch.size());
  // How many sections of the patch named each path so far: the same count of the binary pass's
  // sections of that path is the one that gives the same change.
  std::map<std::string, std::size_t> seen;
  for (const auto& section : sections) {
    std::vector<std::pair<const std::string*, std::size_t>> paths;
    for (const auto* path : {&section.old_path, &section.new_path}) {
      if (paths.empty() || *paths.front().first != *path) paths.push_back({path, seen[*path]++});
    }
    if (quorl::text::is_valid_utf8(section.text)) {
      out.append(section.text);
      continue;
    }
    if (section.symlink) continue;
    for (const auto& [path, nth] : paths) {
      const auto found = binary.find(*path);
      if (found == binary.end() || found->second.size() <= nth ||
          !quorl::text::is_valid_utf8(found->second[nth])) {
        // Replacing the bytes would corrupt the file wherever the patch is applied.
        return tl::unexpected("the change of " + git_quoted(*path) +
                              " is not UTF-8 text and git would not give it as a binary patch");
      }
      out.append(found->second[nth]);
    }
  }
  return out;
}

}  // namespace korvane::patch
