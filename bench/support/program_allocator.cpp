// Every benchmark runs with the allocator settings korvane-swe's main() makes, so that what it
// measures is what the program pays.
#include "process/allocator.hpp"

namespace {

const bool kProgramAllocator = [] {
  korvane::process::keep_freed_memory_for_reuse();
  return true;
}();

}  // namespace
