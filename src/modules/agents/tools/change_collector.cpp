/*
 * Keeps, for each path, the text it had at its first recorded change and the net diff from there
 * to the latest text. `record` updates both; `drain` hands the diffs over and starts afresh, so a
 * path recorded afterwards takes a new baseline.
 */
#include "modules/agents/tools/change_collector.hpp"

#include <algorithm>

#include "modules/agents/tools/diff.hpp"

namespace korvane::agents::tools {

RunFileChangeCollector::Measured RunFileChangeCollector::record(std::string_view tool,
                                                                std::string_view path,
                                                                std::string_view before,
                                                                std::string_view after) {
  const std::string key(path);
  auto& slot = baselines_[key];
  // `before` counts only for a path's first record: after A to B and then B to C, the diff runs
  // from A to C.
  if (slot == nullptr) slot = std::make_shared<const std::string>(before);
  Measured measured{slot, diff::compute(*slot, after, path)};
  const auto& computed = measured.diff;
  if (computed.additions == 0 && computed.deletions == 0) {
    // The baseline stays, so a later change is still measured from it.
    changes_.erase(key);  // back to the run baseline
  } else {
    changes_.insert_or_assign(key, CollectedFileChange{std::string(tool), key, computed.text,
                                                       computed.additions, computed.deletions});
  }
  return measured;
}

std::vector<CollectedFileChange> RunFileChangeCollector::drain() {
  std::vector<CollectedFileChange> out;
  out.reserve(changes_.size());
  for (auto& [path, change] : changes_) out.push_back(std::move(change));
  changes_.clear();
  baselines_.clear();
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

}  // namespace korvane::agents::tools
