#pragma once

#include <sys/resource.h>

#include <optional>

namespace korvane::process {

// Raises the program's soft limit on open descriptors to its hard limit, so that ending many
// processes at once, each held by a pidfd, is not cut short by the usual soft limit of 1,024.
// Children still get the limit the program started with (see Child): a program that selects
// on its descriptors breaks past 1,024. The program entry calls it once, before any thread
// starts.
void raise_descriptor_limit();

// The limit children get when raise_descriptor_limit changed the program's own; none otherwise.
// Safe to call from any thread.
std::optional<rlimit> descriptor_limit_for_children();

}  // namespace korvane::process
