#include "benchmark/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_paths.hpp"

namespace korvane::benchmark {
namespace {

Env env_of(std::map<std::string, std::string> vars) {
  return Env([vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, DefaultsApplyOnlyWhenAVariableIsUnsetOrNotUtf8) {
  const auto defaults = env_of({});
  EXPECT_EQ(provider_type_setting(defaults), "moonshotai");
  EXPECT_EQ(model_setting(defaults), "kimi-k2.6");
  EXPECT_EQ(benchmark_db_path(defaults), std::filesystem::path(KORVANE_SOURCE_DIR) / "korvane.db");

  const auto empty = env_of({{"KORVANE_BENCH_PROVIDER_TYPE", ""}, {"KORVANE_BENCH_MODEL", ""}});
  EXPECT_EQ(provider_type_setting(empty), "");
  EXPECT_EQ(model_setting(empty), "");

  const auto invalid = env_of({{"KORVANE_BENCH_MODEL", "bad\xff"},
                               {"KORVANE_DB_PATH", "\xc3"},
                               {"KORVANE_BENCH_DB_PATH", "/b.db"}});
  EXPECT_EQ(model_setting(invalid), "kimi-k2.6");
  EXPECT_EQ(benchmark_db_path(invalid), "/b.db");
}

TEST(Settings, DatabasePathPrecedence) {
  EXPECT_EQ(
      benchmark_db_path(env_of({{"KORVANE_DB_PATH", "/a.db"}, {"KORVANE_BENCH_DB_PATH", "/b.db"}})),
      "/a.db");
  EXPECT_EQ(benchmark_db_path(env_of({{"KORVANE_BENCH_DB_PATH", "/b.db"}})), "/b.db");
  EXPECT_EQ(benchmark_db_path(env_of({{"KORVANE_DB_PATH", ""}})), "");
  EXPECT_EQ(default_db_path("/srv/app/src"), "/srv/app/korvane.db");
  EXPECT_EQ(default_db_path("/"), "/korvane.db");
}

TEST(Settings, VerboseOnlyForTheExactWords) {
  const std::map<std::string, bool> cases = {
      {"1", true},   {"yes", true}, {"true", true}, {"TRUE", false}, {"on", false},
      {" 1", false}, {"1 ", false}, {"", false},    {"Yes", false},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(verbose(env_of({{"KORVANE_BENCH_VERBOSE", value}})), on) << "'" << value << "'";
  }
  EXPECT_FALSE(verbose(env_of({})));
}

TEST(Settings, HttpIdleTimeoutTakesPositiveMilliseconds) {
  using std::chrono::milliseconds;
  const std::map<std::string, std::optional<milliseconds>> cases = {
      {"1500", milliseconds(1500)}, {"1", milliseconds(1)},
      {"0", std::nullopt},          {"", std::nullopt},
      {"-5", std::nullopt},         {"2s", std::nullopt},
      {" 10", std::nullopt},        {"9999999999999", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(http_idle_timeout_setting(env_of({{"KORVANE_HTTP_IDLE_TIMEOUT_MS", value}})),
              expected)
        << "'" << value << "'";
  }
  EXPECT_EQ(http_idle_timeout_setting(env_of({})), std::nullopt);
}

}  // namespace
}  // namespace korvane::benchmark
