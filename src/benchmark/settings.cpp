/*
 * Reads the run's settings from the environment and checks them before any work starts.
 * read_settings gathers them through the small readers above it and stops at the first value it
 * cannot take. Paths and names are accepted as they are, while switches and times are parsed and
 * can fail with a usage message.
 */
#include "benchmark/settings.hpp"

#include <cstdint>
#include <cstdio>

#include "http_client/curl_http_client.hpp"
#include "text/utf8.hpp"

#ifndef KORVANE_APP_SOURCE_DIR
#error "KORVANE_APP_SOURCE_DIR must name the application's source directory"
#endif

namespace korvane::benchmark {

std::filesystem::path default_db_path(const std::filesystem::path& source_dir) {
  // The parent of "app" is empty and the parent of "/" is "/" itself; in both cases the file goes
  // into the source directory.
  const std::filesystem::path parent = source_dir.parent_path();
  const bool has_parent = !parent.empty() && parent != source_dir;
  return (has_parent ? parent : source_dir) / "korvane.db";
}

std::filesystem::path benchmark_db_path(const Env& env) {
  // An empty value still counts here and ends the search, unlike for the switches and times below.
  if (auto v = env.get("KORVANE_DB_PATH")) return std::filesystem::path(*v);
  if (auto v = env.get("KORVANE_BENCH_DB_PATH")) return std::filesystem::path(*v);
  return default_db_path(KORVANE_APP_SOURCE_DIR);
}

std::string provider_type_setting(const Env& env) {
  return env.get("KORVANE_BENCH_PROVIDER_TYPE").value_or(kDefaultProviderType);
}

std::string model_setting(const Env& env) {
  return env.get("KORVANE_BENCH_MODEL").value_or(kDefaultModel);
}

std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view value) {
  // Twelve digits at most, checked before the loop, so the sum cannot overflow 64 bits.
  if (value.empty() || value.size() > 12) return std::nullopt;
  std::int64_t ms = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // "250" builds up as 2, 25, 250. Leading zeros pass, so "007" is 7, while "000" ends as zero
    // and is refused below.
    ms = ms * 10 + (c - '0');
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

namespace {

// The value as a message quotes it.
std::string quoted(const char* name, const std::string& value) {
  return std::string(name) + "='" + quorl::text::to_valid_utf8(value) + "'";
}

tl::expected<bool, std::string> switch_setting(const Env& env, const char* name) {
  // Set but empty (`VAR=`) reads as unset, as shells and env files write "not given".
  const auto value = env.get(name);
  if (!value || value->empty()) return false;
  if (const auto on = base::parse_switch(*value)) return *on;
  return tl::unexpected(quoted(name, *value) + " is not a switch: it takes " +
                        std::string(base::kSwitchWords));
}

// Three outcomes: a time, none when the variable is unset or empty, or an error. `fallback` is
// only quoted in the error text and never returned, so the caller can still tell that nothing was
// set.
tl::expected<std::optional<std::chrono::milliseconds>, std::string> milliseconds_setting(
    const Env& env, const char* name, std::chrono::milliseconds fallback) {
  const auto value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  if (const auto ms = parse_milliseconds(*value)) return ms;
  return tl::unexpected(quoted(name, *value) +
                        " is not a number of milliseconds: it takes a whole number from 1 "
                        "(default " +
                        std::to_string(fallback.count()) + ")");
}

}  // namespace

tl::expected<Settings, std::string> read_settings(const Env& env) {
  Settings settings;
  settings.db_path = benchmark_db_path(env);
  settings.provider_type = provider_type_setting(env);
  settings.model = model_setting(env);
  // The value itself is dropped; this only rejects a word that is not a switch. Because checks run
  // in this order, a bad value here is reported before a bad timeout.
  if (auto verbose_on = switch_setting(env, "KORVANE_BENCH_VERBOSE"); !verbose_on) {
    return tl::unexpected(std::move(verbose_on.error()));
  }
  auto plain = switch_setting(env, "KORVANE_PLAIN_START");
  if (!plain) return tl::unexpected(std::move(plain.error()));
  settings.plain_start = *plain;
  auto idle = milliseconds_setting(env, "KORVANE_HTTP_IDLE_TIMEOUT_MS",
                                   quorl::http_client::kDefaultIdleTimeout);
  if (!idle) return tl::unexpected(std::move(idle.error()));
  settings.http_idle_timeout = *idle;
  auto connect = milliseconds_setting(env, "KORVANE_HTTP_CONNECT_TIMEOUT_MS",
                                      quorl::http_client::kDefaultConnectTimeout);
  if (!connect) return tl::unexpected(std::move(connect.error()));
  settings.http_connect_timeout = *connect;
  return settings;
}

void verbose_line(std::string_view line, const Env& env) {
  if (!verbose(env)) return;
  std::string text =
      base::stderr_mid_line().exchange(false) ? "\n[korvane-swe] " : "[korvane-swe] ";
  text.append(line);
  text.push_back('\n');
  // Built whole and written in one call, so that the parts of a line are not written separately.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace korvane::benchmark
