#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace korvane::test {

// True while `pid` names a live process: /proc has it and it is not a zombie. Zombies count as
// gone because an orphan's zombie may linger until init gets round to reaping it.
bool process_alive(pid_t pid);

// Polls `done` until it holds or `limit` passes; returns its last answer. A safety net for
// events that happen outside the test's control, never a measurement.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvane::test
