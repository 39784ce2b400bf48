/*
 * Checks the way a tool call travels from text arguments to text result, and how failures are
 * worded at each layer. An adapter parses the JSON arguments, runs the tool and serializes its
 * output; a ToolSet maps names to adapters; a server handle lists definitions and calls tools by
 * name. Each layer puts its own prefix on an error, so the tests compare whole strings. The sample
 * tools keep their counters and gates behind shared_ptr, which lets a test watch a tool after
 * handing it over.
 */
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_tools.hpp"
#include "tool/server.hpp"
#include "tool/tool_set.hpp"
#include "trace_recorder.hpp"

namespace quorl::tool {
namespace {

using testing::Add;
using testing::Blocking;
using testing::Echo;

struct PathRecord {
  std::string path;
  std::uint64_t total_lines = 0;
};
// The pointer argument is never read; its type alone selects this overload. The order of the
// fields here is the order of the keys in the serialized text.
constexpr auto json_fields(const PathRecord*) {
  return json::record("PathRecord", json::field("path", &PathRecord::path),
                      json::field("total_lines", &PathRecord::total_lines));
}

TEST(SerializeToolOutput, TextPassesUnchangedAndOtherValuesAreCompactJson) {
  EXPECT_EQ(serialize_tool_output(std::string("say \"hi\"\nnow")), "say \"hi\"\nnow");
  EXPECT_EQ(serialize_tool_output(PathRecord{"src/ä.rs", 3}),
            R"({"path":"src/ä.rs","total_lines":3})");
  struct Case {
    json::Value value;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {5, "5"},
           {true, "true"},
           {nullptr, "null"},
           {json::Value::array({1, 2}), "[1,2]"},
           {json::Value::parse(R"({"z":"a\u001fb\tc","a":"\u00e9"})"),
            R"({"z":"a\u001fb\tc","a":"é"})"},
           {json::Value("plain \"text\""), "plain \"text\""},
       }) {
    EXPECT_EQ(serialize_tool_output(c.value), c.text) << c.value.dump();
  }
}

TEST(ToolErrorText, PrefixesNestAsDisplayed) {
  struct Case {
    std::string own_text;
    std::string tool_error;
  };
  // A tool's own text gets the prefix unless it already starts with "ToolCallError: ", space
  // included. So "ToolCallError:boom" is still prefixed, and an empty text leaves the bare prefix.
  for (const auto& c : std::vector<Case>{
           {"boom", "ToolCallError: boom"},
           {"ToolCallError: boom", "ToolCallError: boom"},
           {"ToolCallError:boom", "ToolCallError: ToolCallError:boom"},
           {"ToolCallError", "ToolCallError: ToolCallError"},
           {"", "ToolCallError: "},
       }) {
    auto error = ToolError::tool_call_error(c.own_text);
    EXPECT_EQ(error.to_string(), c.tool_error);
    // The set's layer adds its prefix without that check: "boom" becomes "ToolCallError: boom" in
    // the tool error and "ToolCallError: ToolCallError: boom" here.
    EXPECT_EQ(ToolSetError::tool_call_error(error).to_string(), "ToolCallError: " + c.tool_error);
  }
  EXPECT_EQ(ToolSetError::tool_not_found("foo").to_string(), "ToolNotFoundError: foo");
  EXPECT_EQ(ToolSetError::call_interrupted().to_string(), "Tool call interrupted");
  EXPECT_EQ(ToolSetError::json_error(json::Error("bad")).to_string(), "JsonError: bad");
  EXPECT_EQ(ToolServerError(ToolSetError::tool_not_found("foo")).to_string(),
            "Toolset error: ToolNotFoundError: foo");
}

TEST(ToolAdapter, UnreadableArgumentsNeverRunTheTool) {
  Add add;
  auto tool = make_tool_dyn(add);
  // The inputs cover empty and blank text, trailing text, a missing field, a wrong field type, a
  // wrong top-level type and a cut-off object.
  for (const std::string arguments :
       {"", "   ", R"({"a":1,"b":2} x)", R"({"a":1})", R"({"a":"1","b":2})", "[1]", "{"}) {
    auto result = tool->call(arguments, {});
    ASSERT_FALSE(result.has_value()) << arguments;
    EXPECT_TRUE(result.error().is_json_error()) << arguments;
    EXPECT_TRUE(result.error().to_string().starts_with("JsonError: ")) << arguments;
  }
  EXPECT_EQ(add.runs->load(), 0);
  // The text is seven characters long, so the missing field is reported at the closing brace,
  // column 7.
  EXPECT_EQ(tool->call(R"({"a":1})", {}).error().to_string(),
            "JsonError: missing field `b` at line 1 column 7");

  EXPECT_EQ(tool->call(" {\"a\": 2, \"b\": 3}\n", {}).value(), R"({"sum":5,"note":"Σ ok"})");
  auto failed = tool->call(R"({"a":1,"b":13})", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "ToolCallError: boom");
  // Two runs: the sum 2 + 3, and the call with b = 13, which is counted before it fails.
  EXPECT_EQ(add.runs->load(), 2);
  EXPECT_EQ(tool->name(), "add");
}

// Name is a template argument, so it has to be an array with static storage such as kOther; a
// string literal cannot be passed.
template <const char* Name>
std::unique_ptr<ToolDyn> boxed() {
  return make_tool_dyn(testing::AddTool<Name>{});
}

TEST(ToolSet, LaterToolUnderAUsedNameReplacesTheEarlier) {
  ToolSet empty;
  EXPECT_EQ(empty.get("add"), nullptr);

  Add first;
  Add second;
  ToolSet set;
  set.add_tool(first);
  set.add_tool(Echo{});
  set.add_tool(second);
  // Three tools were added under two names. The lookup is case-sensitive, so "Add" finds nothing.
  ASSERT_EQ(set.size(), 2u);
  ASSERT_NE(set.get("add"), nullptr);
  EXPECT_EQ(set.get("Add"), nullptr);
  (*set.get("add"))->call(R"({"a":1,"b":1})", {});
  EXPECT_EQ(first.runs->load(), 0);
  EXPECT_EQ(second.runs->load(), 1);

  Add replacement;
  std::vector<std::unique_ptr<ToolDyn>> list;
  list.push_back(make_tool_dyn(replacement));
  list.push_back(boxed<testing::kOther>());
  // Merging a set follows the same rule: "add" is replaced and "other" is new, which gives add,
  // echo and other.
  set.add_tools(ToolSet::from_tools_boxed(std::move(list)));
  EXPECT_EQ(set.size(), 3u);
  (*set.get("add"))->call(R"({"a":1,"b":1})", {});
  EXPECT_EQ(replacement.runs->load(), 1);
  // Still 1 from the call before the merge, so the replaced tool was not run again.
  EXPECT_EQ(second.runs->load(), 1);
}

// The name list and the set are passed separately: the list decides what get_tool_defs returns and
// in which order, and may name tools that the set does not hold.
ToolServerHandle server_with(std::vector<std::string> names, ToolSet set) {
  return ToolServer().static_tool_names(std::move(names)).add_tools(std::move(set)).run();
}

TEST(ToolServer, CallFailuresGiveTheirExactChains) {
  korvane::testing::TraceRecorder recorder;
  Add add;
  ToolSet set;
  set.add_tool(add);
  auto server = server_with({"add"}, std::move(set));

  auto missing = server.call_tool("foo", "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Toolset error: ToolNotFoundError: foo");
  // An unknown name fails before the "Calling tool" event is sent.
  EXPECT_TRUE(recorder.events().empty());

  // Read from the left, the prefixes come from the server, the set and the tool error, followed by
  // the tool's own text.
  EXPECT_EQ(server.call_tool("add", R"({"a":1,"b":13})").error().to_string(),
            "Toolset error: ToolCallError: ToolCallError: boom");
  EXPECT_EQ(server.call_tool("add", "not json").error().to_string(),
            "Toolset error: ToolCallError: JsonError: expected ident at line 1 column 2");
  // Only the b = 13 call reached the tool; the unknown name and the unreadable arguments did not.
  EXPECT_EQ(add.runs->load(), 1);

  EXPECT_EQ(server.call_tool("add", R"({"a":40,"b":2})").value(), R"({"sum":42,"note":"Σ ok"})");
  auto events = recorder.events();
  ASSERT_FALSE(events.empty());
  // The arguments are logged as a quoted string with inner quotes escaped, not as raw JSON.
  EXPECT_EQ(events.back().message, "Calling tool add with args:\n\"{\\\"a\\\":40,\\\"b\\\":2}\"");
  EXPECT_EQ(events.back().target, "quorl");
}

TEST(ToolServer, DefinitionsFollowTheNameListWithMissingNamesLeftOut) {
  korvane::testing::TraceRecorder recorder;
  ToolSet set;
  set.add_tool(Add{});
  set.add_tool(Echo{});
  auto server = server_with({"echo", "gone", "add", "echo"}, std::move(set));
  std::vector<std::string> names;
  for (const auto& definition : server.get_tool_defs()) names.push_back(definition.name);
  // The missing name leaves no gap, and a name listed twice gives two definitions.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "echo"}));
  // The description ends in a space because the tool appends its prompt, which is empty here.
  EXPECT_EQ(server.get_tool_defs()[1].description, "Adds a and b. ");
  auto events = recorder.events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Tool implementation not found in toolset: gone");
  EXPECT_EQ(events[0].target, "quorl::tool::server");
}

// Counts how often it is asked for its definition.
struct Counted {
  static constexpr std::string_view NAME = "counted";
  using Args = testing::EchoArgs;
  using Output = std::string;
  using Error = std::string;

  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

  // The count goes into both the description and the schema, so a rebuilt definition would differ
  // from a stored one.
  completion::ToolDefinition definition(std::string) const {
    const int n = asked->fetch_add(1) + 1;
    return completion::ToolDefinition{"counted", "Asked " + std::to_string(n) + " times.",
                                      json::Value{{"type", "object"}, {"n", n}}};
  }
  tl::expected<Output, Error> call(Args args, std::stop_token) const { return args.text; }
};

TEST(ToolServer, EachRegisteredDefinitionIsBuiltOnceAndListedEveryTime) {
  korvane::testing::TraceRecorder recorder;
  Counted counted;
  ToolSet set;
  set.add_tool(counted);
  set.add_tool(Echo{});
  auto server = server_with({"counted", "gone", "echo", "counted"}, std::move(set));
  const auto first = server.get_tool_defs();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].description, "Asked 1 times.");
  // Definitions are built per place in the list, not per name, so "counted" is asked twice during
  // the first listing.
  EXPECT_EQ(first[2].description, "Asked 2 times.");  // a second place in the list
  auto copy = server;
  std::vector<std::thread> listers;
  // Sized before the threads start, so each thread writes to its own element and no reference
  // moves.
  std::vector<std::vector<completion::ToolDefinition>> listed(4);
  for (auto& out : listed) listers.emplace_back([&out, copy] { out = copy.get_tool_defs(); });
  for (auto& t : listers) t.join();
  for (const auto& defs : listed) EXPECT_EQ(defs, first);
  // Still two: the four listings through copies of the handle reuse what the first one built.
  EXPECT_EQ(counted.asked->load(), 2);
  // The missing name is still reported on every listing.
  std::size_t warnings = 0;
  for (const auto& event : recorder.events()) {
    warnings += event.message == "Tool implementation not found in toolset: gone";
  }
  // One warning from the first listing and four from the threads.
  EXPECT_EQ(warnings, 5u);
}

TEST(ToolServer, ConcurrentCallsOfABlockingToolBothStart) {
  Blocking blocking;
  auto gate = blocking.gate;
  ToolSet set;
  set.add_tool(blocking);
  auto server = server_with({"block"}, std::move(set));

  std::vector<std::string> results(2);
  std::thread first([&] { results[0] = server.call_tool("block", "{}").value(); });
  std::thread second([&] { results[1] = server.call_tool("block", "{}").value(); });
  {
    std::unique_lock lock(gate->mutex);
    // If the server ran calls one after another, the second would never get inside and this wait
    // would not end.
    gate->changed.wait(lock, [&] { return gate->inside == 2; });
    // Both calls are inside the tool at once; listing still works meanwhile.
    lock.unlock();
    EXPECT_EQ(server.get_tool_defs().size(), 1u);
    lock.lock();
    // Set under the gate's mutex, so a call cannot check the flag, miss the change and then sleep
    // through the notification.
    gate->released = true;
    gate->changed.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(results, (std::vector<std::string>{"released", "released"}));
}

TEST(ToolServer, StopTokenEndsABlockingCall) {
  Blocking blocking;
  ToolSet set;
  set.add_tool(blocking);
  auto server = server_with({"block"}, std::move(set));
  std::stop_source stop;
  std::thread stopper([&] {
    std::unique_lock lock(blocking.gate->mutex);
    // Waits until the call is inside the tool, so the stop reaches a blocked call and not one that
    // has yet to start.
    blocking.gate->changed.wait(lock, [&] { return blocking.gate->inside == 1; });
    stop.request_stop();
  });
  auto result = server.call_tool("block", "{}", stop.get_token());
  stopper.join();
  // A stop surfaces as the tool's own failure text, with the usual prefixes, and not as "Tool call
  // interrupted".
  EXPECT_EQ(result.error().to_string(), "Toolset error: ToolCallError: ToolCallError: stopped");
}

}  // namespace
}  // namespace quorl::tool
