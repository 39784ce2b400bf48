/*
 * Checks how a turn's stream events are gathered into an ordered list of parts, and how that list
 * appears in a shared record while the turn runs. Text, reasoning, tool calls and results are
 * pushed into a collector, which extends an open part, completes an earlier one or adds a new one.
 * With a record attached, changes are published there under its mutex, except for argument deltas,
 * which wait for a later change. Finalizing consumes the collector, flushes what is held back,
 * completes arguments and empties the record. The last tests cover turning tool output into JSON
 * values.
 */
#include "modules/agents/chat/turn_collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::agents::chat {
namespace {

using nlohmann::ordered_json;

// The returned vector is built before the lock is released, so callers can compare it without
// holding the mutex.
std::vector<TurnPart> published(const std::shared_ptr<InflightRecord>& record) {
  std::lock_guard lock(record->mutex);
  return record->snapshot.parts;
}

TEST(TurnCollector, TextDeltasMergeUntilAToolCallIntervenes) {
  TurnCollector c;
  c.push_assistant_text_delta("Hel");
  c.push_assistant_text_delta("lo");
  // Without think-tag handling there is no held-back text, so this flush changes neither the parts
  // nor the merging.
  c.flush_assistant_text_delta();
  c.push_tool_call("call-1", std::nullopt, "read_file", ordered_json{{"path", "a"}});
  c.push_assistant_text_delta("done");
  std::vector<TurnPart> expected{
      TextPart{"Hello"}, ToolCallPart{"call-1", "call-1", "read_file", ordered_json{{"path", "a"}}},
      TextPart{"done"}};
  EXPECT_EQ(c.parts(), expected);
  // Finalizing works on an rvalue, so the collector must not be used afterwards. The final text
  // joins the text parts across the tool call with no separator: "Hello" and "done" give
  // "Hellodone".
  auto final = std::move(c).finalize();
  EXPECT_EQ(final.final_text, "Hellodone");
  EXPECT_EQ(final.parts, expected);
}

TEST(TurnCollector, EmptyDeltaWithoutNormalizerMakesNoPiece) {
  TurnCollector c;
  EXPECT_TRUE(c.push_assistant_text_delta("").empty());
  EXPECT_TRUE(c.parts().empty());
}

TEST(TurnCollector, ThinkTagsBecomeReasoningAcrossDeltas) {
  auto record = std::make_shared<InflightRecord>();
  auto c = TurnCollector::with_snapshot(record);
  c.enable_think_tag_reasoning();
  // The bytes could still become an opening tag, so no piece is returned yet. The next delta
  // completes the tag and yields both pieces at once.
  EXPECT_TRUE(c.push_assistant_text_delta("<thi").empty());
  auto pieces = c.push_assistant_text_delta("nk>abc</think>def");
  EXPECT_EQ(pieces, (std::vector<StreamTextPiece>{StreamTextPiece::make_reasoning("abc", "think"),
                                                  StreamTextPiece::make_text("def")}));
  std::vector<TurnPart> expected{ReasoningPart{"think", "abc", std::nullopt, ReasoningFormat::Text},
                                 TextPart{"def"}};
  EXPECT_EQ(c.parts(), expected);
  EXPECT_EQ(published(record), expected);
}

TEST(TurnCollector, FinalizeFlushesHeldBackText) {
  TurnCollector c;
  c.enable_think_tag_reasoning();
  c.push_assistant_text_delta("a <");
  // The trailing "<" may start a tag and is missing from the parts until finalize flushes it into
  // the final text.
  EXPECT_EQ(c.parts(), (std::vector<TurnPart>{TextPart{"a "}}));
  auto final = std::move(c).finalize();
  EXPECT_EQ(final.final_text, "a <");
}

// Equal ids in a row extend one part, and a missing id counts as an id of its own: "a" and "b"
// join under "r1", then "x" and "y" join without an id. After the text, "c" starts a new part
// although "r1" was used before.
TEST(TurnCollector, ReasoningDeltasExtendOnePartUntilTextClearsTheIndex) {
  TurnCollector c;
  c.push_reasoning_delta(std::string("r1"), "a");
  c.push_reasoning_delta(std::string("r1"), "b");
  c.push_reasoning_delta(std::nullopt, "x");
  c.push_reasoning_delta(std::nullopt, "y");
  c.push_assistant_text_delta("t");
  c.push_reasoning_delta(std::string("r1"), "c");
  std::vector<TurnPart> expected{
      ReasoningPart{"r1", "ab", std::nullopt, ReasoningFormat::Text},
      ReasoningPart{std::nullopt, "xy", std::nullopt, ReasoningFormat::Text}, TextPart{"t"},
      ReasoningPart{"r1", "c", std::nullopt, ReasoningFormat::Text}};
  EXPECT_EQ(c.parts(), expected);
}

TEST(TurnCollector, ReasoningDeltaDoesNotCloseTextWhenItExtends) {
  TurnCollector c;
  c.push_reasoning_delta(std::string("r"), "a");
  c.push_assistant_text_delta("t1");              // clears the reasoning index
  c.push_reasoning_delta(std::string("r"), "b");  // new part: closes the text part
  c.push_assistant_text_delta("t2");
  // The parts are reasoning "a", text "t1", reasoning "b" and text "t2". Had the second reasoning
  // part left the text open, "t2" would have joined "t1" and there would be three.
  EXPECT_EQ(c.parts().size(), 4u);
  EXPECT_EQ(c.parts()[3], TurnPart(TextPart{"t2"}));
}

// The first block overwrites "draft" in place and adds the signature. The next has neither text
// nor signature and leaves the stored ones alone. The encrypted block has the same id but another
// format, so it gets its own part.
TEST(TurnCollector, ReasoningBlockReplacesMatchingPartOrAddsOne) {
  TurnCollector c;
  c.push_reasoning_delta(std::string("r"), "draft");
  c.push_reasoning_block(std::string("r"), std::string("final"), std::string("sig"),
                         ReasoningFormat::Text);
  c.push_reasoning_block(std::string("r"), std::nullopt, std::nullopt, ReasoningFormat::Text);
  c.push_reasoning_block(std::string("r"), std::nullopt, std::nullopt, ReasoningFormat::Encrypted);
  // The encrypted block cleared the index: a later text-format block for "r" is a new part.
  c.push_reasoning_block(std::string("r"), std::string("again"), std::nullopt,
                         ReasoningFormat::Text);
  std::vector<TurnPart> expected{
      ReasoningPart{"r", "final", "sig", ReasoningFormat::Text},
      ReasoningPart{"r", std::nullopt, std::nullopt, ReasoningFormat::Encrypted},
      ReasoningPart{"r", "again", std::nullopt, ReasoningFormat::Text}};
  EXPECT_EQ(c.parts(), expected);
}

TEST(TurnCollector, ToolCallNameThenCompleteCallKeepsPositionAndFirstProviderId) {
  TurnCollector c;
  c.update_tool_call_name("i1", "exec");
  // A name that arrives before the call creates the part at once, with null arguments and the
  // item's id standing in for the provider's id.
  EXPECT_EQ(c.parts(), (std::vector<TurnPart>{ToolCallPart{"i1", "i1", "exec", nullptr}}));
  c.update_tool_call_name("i1", "exec_command");
  c.push_tool_result("other", "x");
  c.push_tool_call("i1", std::string("p1"), "exec_command", ordered_json{{"cmd", "ls"}});
  // The repeated call changes nothing: "p1" is kept over "p2", and null does not erase arguments
  // already there. The call also stays ahead of the result that was pushed before it was complete.
  c.push_tool_call("i1", std::string("p2"), "exec_command", nullptr);
  std::vector<TurnPart> expected{
      ToolCallPart{"i1", "p1", "exec_command", ordered_json{{"cmd", "ls"}}},
      ToolResultPart{"other", "x"}};
  EXPECT_EQ(c.parts(), expected);
}

// The deltas for "a" join into one JSON object and are parsed. Those for "b" do not parse and are
// kept as a string. For "c" the deltas are valid JSON, but the arguments of the whole call win
// over them. A call that never got a name keeps an empty one.
TEST(TurnCollector, FinalizeCompletesArgumentsFromDeltas) {
  TurnCollector c;
  c.append_tool_call_args_delta("a", "{\"cmd\":");
  c.append_tool_call_args_delta("a", "\"ls\"}");
  c.append_tool_call_args_delta("b", "{not json");
  c.append_tool_call_args_delta("c", "[1]");
  c.push_tool_call("c", std::nullopt, "t", ordered_json{{"kept", true}});
  auto final = std::move(c).finalize();
  std::vector<TurnPart> expected{ToolCallPart{"a", "a", "", ordered_json{{"cmd", "ls"}}},
                                 ToolCallPart{"b", "b", "", ordered_json("{not json")},
                                 ToolCallPart{"c", "c", "t", ordered_json{{"kept", true}}}};
  EXPECT_EQ(final.parts, expected);
  EXPECT_EQ(final.final_text, "");
}

TEST(TurnCollector, ResultCompletesItsCallUnlessArgumentDeltasWait) {
  TurnCollector c;
  // Deltas, then the result: finalize still completes the arguments from the deltas.
  c.append_tool_call_args_delta("a", "{\"cmd\":");
  c.append_tool_call_args_delta("a", "\"ls\"}");
  c.push_tool_result("a", "listed");
  // Even after its result, a call whose argument deltas are still waiting can be reached by id, so
  // this delta and the name below go to the existing part instead of starting another call.
  c.append_tool_call_args_delta("a", "");
  c.update_tool_call_name("a", "exec_command");
  // A whole call and its result: a later item under its id is a call of its own.
  c.push_tool_call("b", std::string("p1"), "read_file", ordered_json{{"path", "x"}});
  c.push_tool_result("b", "text");
  // The same id now opens a second call, since the first already had both its arguments and its
  // result. Without the result in between, a repeated call would have been merged into the first.
  c.push_tool_call("b", std::string("p2"), "read_file", ordered_json{{"path", "y"}});
  auto final = std::move(c).finalize();
  std::vector<TurnPart> expected{
      ToolCallPart{"a", "a", "exec_command", ordered_json{{"cmd", "ls"}}},
      ToolResultPart{"a", "listed"},
      ToolCallPart{"b", "p1", "read_file", ordered_json{{"path", "x"}}},
      ToolResultPart{"b", "text"},
      ToolCallPart{"b", "p2", "read_file", ordered_json{{"path", "y"}}}};
  EXPECT_EQ(final.parts, expected);
}

TEST(TurnCollector, PublishesAfterEveryChangeButNotForArgumentDeltas) {
  auto record = std::make_shared<InflightRecord>();
  auto c = TurnCollector::with_snapshot(record);
  c.enable_think_tag_reasoning();
  auto check = [&] { EXPECT_EQ(published(record), c.parts()); };
  c.push_assistant_text_delta("one ");
  check();
  c.push_assistant_text_delta("two <think>r");
  check();
  c.push_assistant_text_delta("ea</think>three");
  check();
  c.flush_assistant_text_delta();
  c.push_reasoning_block(std::string("think"), std::string("whole"), std::nullopt,
                         ReasoningFormat::Text);
  check();
  c.append_tool_call_args_delta("k", "{}");
  // The argument delta added a call to the transcript without publishing, so the record is one
  // part behind. The name update that follows publishes and brings the two level again.
  EXPECT_EQ(published(record).size() + 1, c.parts().size());
  c.update_tool_call_name("k", "read_file");
  check();
  c.push_tool_result("k", ordered_json{{"ok", true}});
  c.push_part(ErrorPart{"stream failed"});
  check();
  c.push_assistant_text_delta(" tail");
  check();
}

TEST(TurnCollector, RecordSharesTheToolValuesOfTheTranscript) {
  auto record = std::make_shared<InflightRecord>();
  auto c = TurnCollector::with_snapshot(record);
  c.push_tool_call("k", std::nullopt, "exec_command", ordered_json{{"cmd", "ls"}});
  c.push_tool_result("k", ordered_json{{"output", "a\nb"}, {"exit_code", 0}});
  c.push_assistant_text_delta("done");
  const std::vector<TurnPart> shown = published(record);
  ASSERT_EQ(shown, c.parts());
  // The published list is itself a copy, so this also shows that copying a part shares its tool
  // value rather than duplicating it. Large tool outputs therefore cost little to read from the
  // record.
  EXPECT_TRUE(std::get<ToolCallPart>(shown[0]).arguments.shares_storage_with(
      std::get<ToolCallPart>(c.parts()[0]).arguments));
  EXPECT_TRUE(std::get<ToolResultPart>(shown[1]).output.shares_storage_with(
      std::get<ToolResultPart>(c.parts()[1]).output));
}

TEST(TurnCollector, RecordHandedInWithPartsIsReplacedWhole) {
  auto record = std::make_shared<InflightRecord>();
  record->snapshot.parts = {ErrorPart{"stale"}, ErrorPart{"stale"}};
  auto c = TurnCollector::with_snapshot(record);
  // The first change must replace the whole list, not just write its own index: one new part over
  // two stale ones would otherwise leave the second in place.
  c.push_assistant_text_delta("x");
  EXPECT_EQ(published(record), (std::vector<TurnPart>{TextPart{"x"}}));
}

TEST(TurnCollector, RecordHoldsTheTranscriptItselfUntilFinalizeTakesIt) {
  auto record = std::make_shared<InflightRecord>();
  auto c = TurnCollector::with_snapshot(record);
  std::string text;
  // The text has to outgrow the string's inline storage. A short string lives inside the object,
  // so its data address would change on a move and the pointer comparison below would prove
  // nothing.
  for (int i = 0; i < 300; ++i) {
    const std::string delta = "piece " + std::to_string(i) + " of a long answer\n";
    text += delta;
    c.push_assistant_text_delta(delta);
  }
  const char* held = nullptr;
  {
    // The scope releases the mutex before finalize runs and before published() locks it again. The
    // pointer taken here is only compared later, not read through.
    std::lock_guard lock(record->mutex);
    // A fatal assertion, because the next line indexes the first part and expects it to hold text.
    ASSERT_EQ(record->snapshot.parts, (std::vector<TurnPart>{TextPart{text}}));
    held = std::get<TextPart>(record->snapshot.parts[0]).text.data();
  }
  auto final = std::move(c).finalize();
  // The transcript's text is the buffer the record held: moved out, never copied.
  ASSERT_EQ(final.parts, (std::vector<TurnPart>{TextPart{text}}));
  EXPECT_EQ(std::get<TextPart>(final.parts[0]).text.data(), held);
  EXPECT_EQ(final.final_text, text);
  EXPECT_TRUE(published(record).empty());
}

TEST(TurnCollector, FinalizeTakesPartsThatWereNotPublishedYet) {
  auto record = std::make_shared<InflightRecord>();
  auto c = TurnCollector::with_snapshot(record);
  c.push_assistant_text_delta("before");
  c.append_tool_call_args_delta("k", "{\"cmd\":\"ls\"}");
  // The call exists only in the collector so far, as argument deltas do not publish. Finalize must
  // take it along with the published text, then leave the record empty.
  EXPECT_EQ(published(record), (std::vector<TurnPart>{TextPart{"before"}}));
  EXPECT_FALSE(c.empty());
  auto final = std::move(c).finalize();
  EXPECT_EQ(final.parts,
            (std::vector<TurnPart>{TextPart{"before"},
                                   ToolCallPart{"k", "k", "", ordered_json{{"cmd", "ls"}}}}));
  EXPECT_TRUE(published(record).empty());
}

// A reader on another thread copies the record while the run writes it: every copy is the
// transcript as it stood after some change (earlier parts whole, the last one possibly shorter).
TEST(TurnCollector, ReaderOnAnotherThreadSeesTheTranscriptAsItGrows) {
  auto record = std::make_shared<InflightRecord>();
  auto c = TurnCollector::with_snapshot(record);
  std::atomic<bool> done = false;
  std::vector<std::vector<TurnPart>> seen;
  std::thread reader([&] {
    bool last = false;
    do {
      // The flag is read before the copy is taken. Once it reads true, the writer has made its
      // last change, so this final pass sees the finished transcript. Reading it after the copy
      // could end the loop on an older state.
      last = done.load();
      std::lock_guard lock(record->mutex);
      // Only states that differ from the last one seen are stored, which keeps the list short
      // while the reader spins.
      if (seen.empty() || seen.back() != record->snapshot.parts) {
        seen.push_back(record->snapshot.parts);
      }
    } while (!last);
  });
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) c.push_assistant_text_delta("t" + std::to_string(i) + " ");
    const std::string id = "call-" + std::to_string(round);
    c.push_tool_call(id, std::nullopt, "exec_command", ordered_json{{"cmd", "ls"}});
    c.push_tool_result(id, ordered_json{{"exit_code", 0}});
  }
  const std::vector<TurnPart> whole = c.parts();
  done = true;
  // The join must come before the checks, since the reader fills the vector of copies without a
  // lock of its own.
  reader.join();
  ASSERT_FALSE(seen.empty());
  for (const auto& shown : seen) {
    ASSERT_LE(shown.size(), whole.size());
    // Written as i + 1 < size because size() - 1 would wrap around for an empty copy, which is
    // possible if the reader runs before the first delta.
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) ASSERT_EQ(shown[i], whole[i]) << i;
    if (shown.empty()) continue;
    const TurnPart& last = shown.back();
    const TurnPart& full = whole[shown.size() - 1];
    if (const auto* text = std::get_if<TextPart>(&last)) {
      // Only a trailing text part may be unfinished: a copy ending in "t0 t1 " is a prefix of the
      // full "t0 t1 t2 ...". Tool calls and results are pushed whole here, so they must match
      // exactly.
      ASSERT_TRUE(std::get<TextPart>(full).text.starts_with(text->text)) << text->text;
    } else {
      ASSERT_EQ(last, full);
    }
  }
  EXPECT_EQ(published(record), whole);
}

// The text becomes a JSON value only if all of it is one document, with surrounding whitespace
// allowed. Trailing words after an object, or empty input, leave it as a string.
TEST(NormalizeToolResultOutput, ParsesOneDocumentOrKeepsText) {
  struct Case {
    const char* text;
    ordered_json expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"  {\"a\":1}\n", ordered_json{{"a", 1}}},
      {"{\"a\":1} more", "{\"a\":1} more"},
      {"", ""},
      {"plain words", "plain words"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_tool_result_output(c.text), c.expected) << c.text;
  }
}

TEST(NormalizeStreamedToolResult, OneTextItemIsParsedOtherContentIsItsJsonForm) {
  using namespace quorl::completion;
  EXPECT_EQ(normalize_streamed_tool_result(OneOrMany<ToolResultContent>::one({Text{"{\"a\":1}"}})),
            (ordered_json{{"a", 1}}));
  EXPECT_EQ(normalize_streamed_tool_result(OneOrMany<ToolResultContent>::one({Text{"not json"}})),
            ordered_json("not json"));
  // Two text items are not parsed one by one: "1" and "2" stay inside the array form of the
  // content instead of becoming numbers.
  auto two = *OneOrMany<ToolResultContent>::many({{Text{"1"}}, {Text{"2"}}});
  EXPECT_EQ(normalize_streamed_tool_result(two), *to_json(two));
  EXPECT_TRUE(normalize_streamed_tool_result(two).is_array());
  Image image{DocumentSourceKind::base64("iVBO"), std::nullopt, std::nullopt, std::nullopt};
  auto one_image = OneOrMany<ToolResultContent>::one({image});
  EXPECT_EQ(normalize_streamed_tool_result(one_image), *to_json(one_image));
  // Only this field differs from the image that converted above. With an array here the content
  // has no JSON form, and the result falls back to a fixed string instead of failing.
  image.additional_params = ordered_json::array({1});
  EXPECT_EQ(normalize_streamed_tool_result(OneOrMany<ToolResultContent>::one({image})),
            ordered_json("[unserializable tool result]"));
}

}  // namespace
}  // namespace korvane::agents::chat
