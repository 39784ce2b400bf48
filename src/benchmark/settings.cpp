#include "benchmark/settings.hpp"

#include <cstdint>
#include <cstdio>

#ifndef KORVANE_APP_SOURCE_DIR
#error "KORVANE_APP_SOURCE_DIR must name the application's source directory"
#endif

namespace korvane::benchmark {

std::filesystem::path default_db_path(const std::filesystem::path& source_dir) {
  const std::filesystem::path parent = source_dir.parent_path();
  const bool has_parent = !parent.empty() && parent != source_dir;
  return (has_parent ? parent : source_dir) / "korvane.db";
}

std::filesystem::path benchmark_db_path(const Env& env) {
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

std::optional<std::chrono::milliseconds> http_idle_timeout_setting(const Env& env) {
  auto v = env.get("KORVANE_HTTP_IDLE_TIMEOUT_MS");
  if (!v || v->empty() || v->size() > 12) return std::nullopt;
  std::int64_t ms = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void verbose_line(std::string_view line, const Env& env) {
  if (!verbose(env)) return;
  std::string text =
      base::stderr_mid_line().exchange(false) ? "\n[korvane-swe] " : "[korvane-swe] ";
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace korvane::benchmark
