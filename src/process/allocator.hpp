#pragma once

namespace korvane::process {

// Keeps freed large blocks in the heap for the next allocation instead of returning them to
// the kernel. Call once at start, before threads start.
void keep_freed_memory_for_reuse();

}  // namespace korvane::process
