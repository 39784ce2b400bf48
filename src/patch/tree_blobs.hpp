#pragma once

// The files of a commit's tree as git stores them: their mode, blob id and size, and their
// bytes, asked of git in calls that do not grow with the number of files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "patch/git.hpp"

namespace korvane::patch {

struct TreeBlob {
  std::string path;  // from the top of the work tree
  std::string id;
  std::uint64_t size = 0;
};

// The blobs of `tree`: one `ls-tree` call.
tl::expected<std::vector<TreeBlob>, std::string> list_tree_blobs(const Git& git,
                                                                 const std::filesystem::path& repo,
                                                                 const std::string& tree);

// The full id and the size of each object `names` names (an id, abbreviated or not), in the
// order asked, through one `cat-file --batch-check`; none for a name git has no object for.
struct BlobSize {
  std::string id;
  std::uint64_t size = 0;
};
tl::expected<std::vector<std::optional<BlobSize>>, std::string> blob_sizes(
    const Git& git, const std::filesystem::path& repo, const std::vector<std::string>& names);

// The bytes of each blob of `ids`, by id, through one `cat-file --batch`. An id git does not
// have is left out.
tl::expected<std::map<std::string, std::string>, std::string> read_blobs(
    const Git& git, const std::filesystem::path& repo, const std::vector<std::string>& ids);

}  // namespace korvane::patch
