/*
 * Pins down when a span or event is kept, which fields a span keeps, and what its parent is. A
 * live TraceRecorder is what turns tracing on: spans and events made while it exists can be read
 * back through spans() and events(), and its level sets the threshold. An Entered guard makes a
 * span current for its scope, and later spans and events attach to that one.
 */
#include "telemetry/trace.hpp"

#include <gtest/gtest.h>

#include "telemetry/span_combinator.hpp"
#include "trace_recorder.hpp"

namespace quorl::telemetry {
namespace {

using korvane::testing::TraceRecorder;

// No recorder exists here, so this also relies on no other test leaving one installed.
TEST(Trace, WithoutSinkEverythingIsDisabled) {
  EXPECT_FALSE(enabled(Level::Error, "quorl"));
  Span span = Span::open("s", "quorl", Level::Info, {"a"}, {{"a", std::string("x")}});
  EXPECT_TRUE(span.is_disabled());
  Entered entered(span);
  EXPECT_TRUE(Span::current().is_disabled());
  span.record("a", std::string("y"));  // must not crash on a disabled span
  event(Level::Warn, "quorl", "ignored");
}

TEST(Trace, RecordsOnlyDeclaredFieldsAndNestsUnderCurrentSpan) {
  TraceRecorder recorder;
  Span outer = Span::open("outer", "t", Level::Info, {"a", "b"},
                          {{"a", std::string("1")}, {"undeclared", std::string("z")}});
  {
    Entered entered(outer);
    Span inner = Span::open("inner", "t", Level::Info, {"c"}, {});
    // Opening inner does not make it current; only an Entered guard does. The event below
    // therefore belongs to outer.
    EXPECT_EQ(Span::current().id(), outer.id());
    inner.record("c", std::uint64_t{7});
    inner.record("a", std::string("not declared here"));
    event(Level::Info, "t", "inside");
    // An explicit empty parent beats the current span, so the orphan gets parent id 0 although
    // outer is entered.
    Span orphan = Span::open_with_parent(Span(), "orphan", "t", Level::Info, {}, {});
  }
  EXPECT_TRUE(Span::current().is_disabled());
  event(Level::Info, "t", "outside");
  // Leaving the scope does not close outer, so it can still take a declared field.
  outer.record("b", true);

  auto spans = recorder.spans();
  // Spans are listed in opening order: outer, inner, orphan.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].text("a"), "1");
  EXPECT_EQ(spans[0].text("b"), "true");
  EXPECT_FALSE(spans[0].fields.count("undeclared"));
  EXPECT_EQ(spans[1].parent_id, outer.id());
  EXPECT_EQ(spans[1].text("c"), "7");
  EXPECT_FALSE(spans[1].fields.count("a"));
  EXPECT_TRUE(spans[1].closed);
  EXPECT_EQ(spans[2].parent_id, 0u);
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].span_id, outer.id());
  EXPECT_EQ(events[1].span_id, 0u);
}

TEST(Trace, LevelBelowSinkThresholdGivesDisabledSpan) {
  TraceRecorder recorder(Level::Warn);
  EXPECT_TRUE(Span::open("s", "t", Level::Info, {}, {}).is_disabled());
  EXPECT_FALSE(enabled(Level::Debug, "t"));
  EXPECT_TRUE(enabled(Level::Error, "t"));
}

TEST(Trace, TokenUsageRecordsAbsentCountsAsZero) {
  TraceRecorder recorder;
  Span span = Span::open(
      "chat", "t", Level::Info,
      {"gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
       "gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.cache_creation.input_tokens"},
      {});
  // The counts are input, output, cache read and cache creation, so {none, 12, 3, none} must read
  // back as 0, 12, 3, 0.
  record_token_usage(span, ProviderUsageCounts{std::nullopt, 12, std::uint64_t{3}, std::nullopt});
  auto recorded = recorder.spans().at(0);
  EXPECT_EQ(recorded.text("gen_ai.usage.input_tokens"), "0");
  EXPECT_EQ(recorded.text("gen_ai.usage.output_tokens"), "12");
  EXPECT_EQ(recorded.text("gen_ai.usage.cache_read.input_tokens"), "3");
  EXPECT_EQ(recorded.text("gen_ai.usage.cache_creation.input_tokens"), "0");
}

}  // namespace
}  // namespace quorl::telemetry
