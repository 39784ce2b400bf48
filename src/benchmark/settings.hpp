#pragma once

// The run's settings, read from the environment, and the verbose diagnostic lines.
//
// A variable counts as set when it exists and its value is valid UTF-8; its value is then used
// unchanged, even when empty. Everything reads through an `Env` (base/env.hpp) so that tests can
// supply their own variables; `Env::process()` reads the real environment.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace korvane::benchmark {

// The settings reader lives below the agents, which read the verbose switch too.
using base::Env;
using base::verbose;

inline constexpr const char* kDefaultProviderType = "moonshotai";
inline constexpr const char* kDefaultModel = "kimi-k2.6";

// KORVANE_DB_PATH, else KORVANE_BENCH_DB_PATH, else "korvane.db" in the parent of the
// application's source directory (the directory itself when it has no parent).
std::filesystem::path benchmark_db_path(const Env& env = Env::process());
// The default above for a given source directory.
std::filesystem::path default_db_path(const std::filesystem::path& source_dir);

std::string provider_type_setting(const Env& env = Env::process());
std::string model_setting(const Env& env = Env::process());

// KORVANE_HTTP_IDLE_TIMEOUT_MS: how long a provider request may go without receiving a byte
// before it fails, in milliseconds (a positive decimal number); none when unset or invalid, which
// leaves the transport's 300 seconds.
std::optional<std::chrono::milliseconds> http_idle_timeout_setting(const Env& env = Env::process());

// Writes "[korvane-swe] " + line + "\n" to standard error when verbose.
void verbose_line(std::string_view line, const Env& env = Env::process());

}  // namespace korvane::benchmark
