#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diff/unified.hpp"

namespace korvane::agents::tools {

// One file's net change within an agent run.
struct CollectedFileChange {
  std::string tool;  // tool of the latest change
  std::string path;  // as the tool received it
  std::string diff;  // from the run baseline to the current content
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
};

// The files an agent run changed, each measured against its content before the run's first
// change to it. Paths are compared as exact texts. Not synchronised; see
// SharedFileChangeCollector.
class RunFileChangeCollector {
 public:
  // What a record measured: the path's run baseline and the diff from it to the new content.
  struct Measured {
    std::shared_ptr<const std::string> baseline;
    korvane::diff::UnifiedDiff diff;
  };
  Measured record(std::string_view tool, std::string_view path, std::string_view before,
                  std::string_view after);
  // The changes sorted by path (byte order); empties the collector, baselines included.
  std::vector<CollectedFileChange> drain();

 private:
  std::unordered_map<std::string, std::shared_ptr<const std::string>> baselines_;
  std::unordered_map<std::string, CollectedFileChange> changes_;
};

// The run's collector behind its mutex, shared between the run and its editing tools.
struct SharedFileChangeCollector {
  std::mutex mutex;
  RunFileChangeCollector collector;
};
using FileChangeCollectorHandle = std::shared_ptr<SharedFileChangeCollector>;

}  // namespace korvane::agents::tools
