/*
 * Checks how JSON diagnostics become `Diagnostic` values, for two input shapes: the parameters a
 * language server publishes and the response of a tsserver request. Each test builds its JSON in
 * memory and hands it to one of the two readers, so no server process is involved. A reader
 * returns either the converted result or an error, and the tests look at both outcomes. The
 * protocol cases start from one valid record and change single keys of it.
 */
#include "modules/lsp/diagnostic.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "json/write.hpp"

namespace korvane::lsp {
namespace {

using Json = quorl::json::Value;

Json lsp_diagnostic(Json extra) {
  Json d = {
      {"range",
       {{"start", {{"line", 4}, {"character", 0}}}, {"end", {{"line", 4}, {"character", 3}}}}},
      {"message", "boom"}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

TEST(Diagnostic, ConvertsTheProtocolRecord) {
  struct Case {
    Json extra;
    std::string severity;
    std::optional<std::string> code;
    std::optional<std::string> source;
  };
  // An absent severity and the unknown value 7 both come out as "error". Numeric codes become
  // decimal text, so -1 gives "-1", while a null code counts as no code at all.
  const Case cases[] = {
      {Json::object(), "error", std::nullopt, std::nullopt},
      {{{"severity", 1}, {"code", 2322}, {"source", "ts"}}, "error", "2322", "ts"},
      {{{"severity", 2}, {"code", -1}}, "warning", "-1", std::nullopt},
      {{{"severity", 3}, {"code", "reportUndefinedVariable"}},
       "info",
       "reportUndefinedVariable",
       std::nullopt},
      {{{"severity", 4}, {"code", nullptr}}, "hint", std::nullopt, std::nullopt},
      {{{"severity", 7}}, "error", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json params = {
        {"uri", "file:///p/a.py"}, {"version", 3}, {"diagnostics", {lsp_diagnostic(c.extra)}}};
    auto read = read_published_diagnostics(params);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->uri, "file:///p/a.py");
    ASSERT_EQ(read->diagnostics.size(), 1u);
    EXPECT_EQ(read->diagnostics[0], (Diagnostic{5, 1, c.severity, c.code, "boom", c.source}))
        << c.extra.dump();
  }
}

TEST(Diagnostic, PositionsSaturateAndJsonLeavesOutAbsentKeys) {
  Json d = lsp_diagnostic({{"source", "gopls"}});
  // The line is already the largest 32-bit unsigned value, so adding one would wrap to 0; it has
  // to stay at 4294967295. The character is one below that and reaches the same number by plain
  // addition.
  d["range"]["start"] = {{"line", 4294967295u}, {"character", 4294967294u}};
  // These parameters carry no `version`, which must not make the read fail.
  auto read = read_published_diagnostics({{"uri", "file:///x.go"}, {"diagnostics", {d}}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(
      quorl::json::dump(quorl::json::to_value(read->diagnostics)),
      R"([{"line":4294967295,"column":4294967295,"severity":"error","message":"boom","source":"gopls"}])");
  EXPECT_EQ(
      quorl::json::dump(quorl::json::to_value(Diagnostic{1, 2, "hint", "E1", "m", std::nullopt})),
      R"({"line":1,"column":2,"severity":"hint","code":"E1","message":"m"})");
}

TEST(Diagnostic, MalformedParametersAreAnError) {
  // In order: no `diagnostics`, no `uri`, a record without a range, a code that is neither number
  // nor string, and a negative line. One bad record fails the whole read.
  const Json cases[] = {
      {{"uri", "file:///x"}},
      {{"diagnostics", Json::array()}},
      {{"uri", "file:///x"}, {"diagnostics", {{{"message", "no range"}}}}},
      {{"uri", "file:///x"}, {"diagnostics", {lsp_diagnostic({{"code", true}})}}},
      {{"uri", "file:///x"},
       {"diagnostics",
        {lsp_diagnostic({{"range",
                          {{"start", {{"line", -1}, {"character", 0}}},
                           {"end", {{"line", 0}, {"character", 0}}}}}})}}},
  };
  for (const auto& params : cases) {
    EXPECT_FALSE(read_published_diagnostics(params).has_value()) << params.dump();
  }
  EXPECT_EQ(read_published_diagnostics({{"uri", "file:///x"}}).error(),
            "missing field `diagnostics`");
}

TEST(Diagnostic, EmptyListStaysEmpty) {
  // An empty list is a successful read with nothing in it, unlike the missing key above, which is
  // an error.
  auto read = read_published_diagnostics({{"uri", "file:///x"}, {"diagnostics", Json::array()}});
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->diagnostics.empty());
}

// tsserver's answers as typescript-language-server's typescript.tsserverRequest forwards them
// (shapes taken from typescript-language-server 5.3.0 with TypeScript 5.9).
TEST(Diagnostic, ReadsTsserversAnswers) {
  const auto answer = [](Json body) {
    return Json{{"seq", 0},         {"type", "response"}, {"command", "semanticDiagnosticsSync"},
                {"request_seq", 9}, {"success", true},    {"body", std::move(body)}};
  };
  const auto at = [](int line, int offset) { return Json{{"line", line}, {"offset", offset}}; };
  // Unlike protocol positions, these are expected back unchanged. The category "suggestion" maps
  // to "hint" and "message" to "error"; a record without a `source` gets "typescript", and one
  // that names its own keeps it.
  const Json body = {
      {{"start", at(1, 14)},
       {"end", at(1, 15)},
       {"text", "Type 'string' is not assignable."},
       {"code", 2322},
       {"category", "error"}},
      {{"start", at(2, 5)},
       {"end", at(2, 11)},
       {"text", "'unused' is never read."},
       {"code", 6133},
       {"category", "suggestion"},
       {"reportsUnnecessary", true}},
      {{"start", at(3, 1)},
       {"end", at(3, 2)},
       {"text", "Deprecated."},
       {"code", 6385},
       {"category", "warning"},
       {"source", "plugin"}},
      {{"start", at(4, 2)}, {"end", at(4, 3)}, {"text", "Note."}, {"category", "message"}}};
  auto read = read_tsserver_diagnostics(answer(body));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (std::vector<Diagnostic>{
                       {1, 14, "error", "2322", "Type 'string' is not assignable.", "typescript"},
                       {2, 5, "hint", "6133", "'unused' is never read.", "typescript"},
                       {3, 1, "warning", "6385", "Deprecated.", "plugin"},
                       {4, 2, "error", std::nullopt, "Note.", "typescript"}}));
  // No tsserver, or one that failed the request: no diagnostics, and why.
  EXPECT_EQ(read_tsserver_diagnostics({{"type", "noServer"}}).error(),
            "tsserver answered noServer");
  EXPECT_EQ(read_tsserver_diagnostics(
                {{"type", "response"}, {"success", false}, {"message", "No Project."}})
                .error(),
            "tsserver failed: No Project.");
  EXPECT_FALSE(read_tsserver_diagnostics(answer({{{"text", "no start"}, {"category", "error"}}}))
                   .has_value());
}

}  // namespace
}  // namespace korvane::lsp
