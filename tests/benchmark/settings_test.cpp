/*
 * Checks how the benchmark's settings come out of environment variables. Each test hands an Env
 * made by env_of to the functions under test, so the variables it sees are the ones it lists and
 * the process environment plays no part. The first tests call the single readers and parsers; the
 * later ones go through read_settings, which gathers the values into one result or returns an
 * error text. The two layers differ on bad input: verbose takes an unknown word as off, while
 * read_settings refuses it.
 */
#include "benchmark/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_paths.hpp"

namespace korvane::benchmark {
namespace {

// The map is moved into the lambda, so the Env owns its variables and stays usable after this call
// returns. A name missing from the map gives nullopt, which stands for an unset variable; a name
// mapped to "" is a variable that is set but empty, and the tests rely on that difference.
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

  // To these two readers an empty string is a value like any other: it comes back as it is and the
  // default does not replace it.
  const auto empty = env_of({{"KORVANE_BENCH_PROVIDER_TYPE", ""}, {"KORVANE_BENCH_MODEL", ""}});
  EXPECT_EQ(provider_type_setting(empty), "");
  EXPECT_EQ(model_setting(empty), "");

  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character whose second byte is
  // absent here, so both values count as unset. For the path this means falling through to the
  // next variable, which gives /b.db, and not straight to the default.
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
  // Precedence goes by whether the variable is set, not by whether it holds text: an empty
  // KORVANE_DB_PATH still wins and gives an empty path.
  EXPECT_EQ(benchmark_db_path(env_of({{"KORVANE_DB_PATH", ""}})), "");
  // The default lies beside the given directory, not in it: /srv/app/src loses its last component
  // and korvane.db goes into /srv/app. The root has no parent but itself, so "/" gives
  // /korvane.db.
  EXPECT_EQ(default_db_path("/srv/app/src"), "/srv/app/korvane.db");
  EXPECT_EQ(default_db_path("/"), "/korvane.db");
}

// Every switch takes the usual spellings in any case, and nothing else: no trimming, no other
// words.
TEST(Settings, ASwitchTakesTheUsualSpellingsInAnyCase) {
  // Here nullopt means the text is no switch at all, which parse_switch keeps apart from a clear
  // false.
  const std::map<std::string, std::optional<bool>> cases = {
      {"1", true},         {"true", true},        {"TRUE", true},
      {"True", true},      {"yes", true},         {"YES", true},
      {"on", true},        {"On", true},          {"0", false},
      {"false", false},    {"FALSE", false},      {"no", false},
      {"No", false},       {"off", false},        {"OFF", false},
      {"", std::nullopt},  {" 1", std::nullopt},  {"1 ", std::nullopt},
      {"2", std::nullopt}, {"tru", std::nullopt}, {"enable", std::nullopt},
      {"y", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(base::parse_switch(value), expected) << "'" << value << "'";
    // verbose has no way to report a bad word, so nullopt counts as off: "maybe" would read the
    // same as "no".
    const bool on = expected.value_or(false);
    EXPECT_EQ(verbose(env_of({{"KORVANE_BENCH_VERBOSE", value}})), on) << "'" << value << "'";
  }
  EXPECT_FALSE(verbose(env_of({})));
}

TEST(Settings, AFewMillisecondsAreAWholeNumberFromOne) {
  using std::chrono::milliseconds;
  // Only plain digits pass: a sign, a unit, a blank or an exponent makes the whole text
  // unreadable, with no partial reading of "2s" as 2. Length has a limit too: twelve nines are
  // accepted and thirteen are refused. Zero is refused because the range starts at 1.
  const std::map<std::string, std::optional<milliseconds>> cases = {
      {"1500", milliseconds(1500)},
      {"1", milliseconds(1)},
      {"999999999999", milliseconds(999'999'999'999)},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"2s", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"1e3", std::nullopt},
      {"9999999999999", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_milliseconds(value), expected) << "'" << value << "'";
  }
}

TEST(Settings, ReadOnceWithTheirDefaults) {
  auto read = read_settings(env_of({}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->provider_type, kDefaultProviderType);
  EXPECT_EQ(read->model, kDefaultModel);
  EXPECT_EQ(read->db_path, std::filesystem::path(KORVANE_SOURCE_DIR) / "korvane.db");
  EXPECT_FALSE(read->plain_start);
  // An unset timeout stays nullopt here; the default numbers that the error messages quote are not
  // filled in by read_settings.
  EXPECT_EQ(read->http_idle_timeout, std::nullopt);
  EXPECT_EQ(read->http_connect_timeout, std::nullopt);

  // The two timeouts get different numbers, 1500 and 700, so a mix-up between them would show. The
  // switches are spelled in mixed case on purpose.
  read = read_settings(env_of({{"KORVANE_DB_PATH", "/a.db"},
                               {"KORVANE_BENCH_PROVIDER_TYPE", "openai"},
                               {"KORVANE_BENCH_MODEL", "m"},
                               {"KORVANE_BENCH_VERBOSE", "Off"},
                               {"KORVANE_PLAIN_START", "Yes"},
                               {"KORVANE_HTTP_IDLE_TIMEOUT_MS", "1500"},
                               {"KORVANE_HTTP_CONNECT_TIMEOUT_MS", "700"}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->db_path, "/a.db");
  EXPECT_EQ(read->provider_type, "openai");
  EXPECT_EQ(read->model, "m");
  EXPECT_TRUE(read->plain_start);
  EXPECT_EQ(read->http_idle_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(read->http_connect_timeout, std::chrono::milliseconds(700));
}

// Set but empty, a setting reads as unset.
TEST(Settings, AnEmptyValueReadsAsUnset) {
  // parse_switch and parse_milliseconds answer nullopt to "" just as they do to a malformed value,
  // so read_settings has to tell the two apart; without that, these four variables would be
  // refused.
  const auto read = read_settings(env_of({{"KORVANE_BENCH_VERBOSE", ""},
                                          {"KORVANE_PLAIN_START", ""},
                                          {"KORVANE_HTTP_IDLE_TIMEOUT_MS", ""},
                                          {"KORVANE_HTTP_CONNECT_TIMEOUT_MS", ""}}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->plain_start);
  EXPECT_EQ(read->http_idle_timeout, std::nullopt);
  EXPECT_EQ(read->http_connect_timeout, std::nullopt);
}

// A value the program does not take is named with the variable and what it takes.
TEST(Settings, AValueTheProgramDoesNotTakeIsNamed) {
  const std::string words = "1, true, yes or on; 0, false, no or off (any case)";
  struct Case {
    const char* name;
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"KORVANE_BENCH_VERBOSE", "maybe",
       "KORVANE_BENCH_VERBOSE='maybe' is not a switch: it takes " + words},
      {"KORVANE_PLAIN_START", "sometimes",
       "KORVANE_PLAIN_START='sometimes' is not a switch: it takes " + words},
      {"KORVANE_HTTP_IDLE_TIMEOUT_MS", "2s",
       "KORVANE_HTTP_IDLE_TIMEOUT_MS='2s' is not a number of milliseconds: it takes a whole "
       "number from 1 (default 300000)"},
      {"KORVANE_HTTP_CONNECT_TIMEOUT_MS", "0",
       "KORVANE_HTTP_CONNECT_TIMEOUT_MS='0' is not a number of milliseconds: it takes a whole "
       "number from 1 (default 20000)"},
  };
  for (const auto& c : cases) {
    // One variable is set per case, so the error can come from no other. The ASSERT below matters
    // as well: error() may be called only when there is no value.
    auto read = read_settings(env_of({{c.name, c.value}}));
    ASSERT_FALSE(read.has_value()) << c.name << "=" << c.value;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace korvane::benchmark
