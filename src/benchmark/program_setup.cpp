#include "benchmark/program_setup.hpp"

#include "patch/git.hpp"
#include "process/allocator.hpp"
#include "process/descriptor_limit.hpp"
#include "process/groups.hpp"
#include "process/signals.hpp"

namespace korvane::benchmark {

void prepare_program() {
  // First: nothing may read the environment while it changes.
  patch::drop_repository_locating_variables();
  process::keep_freed_memory_for_reuse();
  process::ignore_write_signals();
  process::raise_descriptor_limit();
  // So that a command's orphans, wherever they went, are still ours to end, and are reaped as
  // they exit.
  process::become_subreaper();
}

}  // namespace korvane::benchmark
