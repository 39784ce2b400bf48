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
#include <tl/expected.hpp>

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

// A number of milliseconds as the settings write it: decimal digits only, from 1 to
// 999,999,999,999; none for anything else ("", "0", "-5", " 10", "2s").
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view value);

// Every setting of a run, read once at the program's start.
struct Settings {
  std::filesystem::path db_path;
  std::string provider_type;
  std::string model;
  // KORVANE_BENCH_VERBOSE is only checked here: the verbose lines read it afresh (`verbose`).
  // KORVANE_PLAIN_START, for debuggers: commands start as plain children of the program, without
  // the reaper that adopts what they leave behind.
  bool plain_start = false;
  // KORVANE_HTTP_IDLE_TIMEOUT_MS: how long a provider request may receive nothing once
  // connected; none leaves the transport's default.
  std::optional<std::chrono::milliseconds> http_idle_timeout;
  // KORVANE_HTTP_CONNECT_TIMEOUT_MS: how long connecting, TLS handshake included, may take;
  // none leaves the transport's default.
  std::optional<std::chrono::milliseconds> http_connect_timeout;
};

// The settings, or the usage error of the first variable whose value the program does not take:
// "KORVANE_BENCH_VERBOSE='maybe' is not a switch: it takes 1, true, yes or on; ...",
// "KORVANE_HTTP_IDLE_TIMEOUT_MS='2s' is not a number of milliseconds: it takes a whole number
// from 1 (default 300000)".
tl::expected<Settings, std::string> read_settings(const Env& env = Env::process());

// Writes "[korvane-swe] " + line + "\n" to standard error when verbose.
void verbose_line(std::string_view line, const Env& env = Env::process());

}  // namespace korvane::benchmark
