#pragma once

namespace korvane::agents::tools {

// How exec_command starts a command. `WithReaper` puts the command's own reaper between the
// program and the shell, which adopts what the command leaves running, so that the command's
// time limit ends it too. `Plain` (KORVANE_PLAIN_START, for gdb and valgrind, which cannot
// follow the reaper's start) makes the shell the program's own child; what a command leaves
// running is then adopted by the program.
enum class CommandStart { WithReaper, Plain };

}  // namespace korvane::agents::tools
