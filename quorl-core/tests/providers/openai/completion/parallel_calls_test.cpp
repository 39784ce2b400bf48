// Calls of one answer that a server sends at the same index: a new id there starts a new call
// once the pending one holds whole arguments, and only renames it while they are unfinished.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "providers/openai/completion/streaming/decoder.hpp"

namespace quorl::providers::openai::completion::streaming {
namespace {

// One chunk with one call fragment at index 0; absent parts are left out of the fragment.
std::string call_fragment(const std::string& id, const std::string& name,
                          const std::string& arguments) {
  json::Value function = json::Value::object();
  if (!name.empty()) function["name"] = name;
  if (!arguments.empty()) function["arguments"] = arguments;
  json::Value call = {{"index", 0}, {"function", function}};
  if (!id.empty()) call["id"] = id;
  return json::dump(json::Value{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}});
}

const std::string kCallsFinish =
    R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";

// "id name arguments" of each complete call, in the order they came out.
std::vector<std::string> decoded_calls(const std::vector<std::string>& events) {
  ChunkDecoder decoder;
  std::vector<RawChoice> out;
  for (const auto& data : events) EXPECT_FALSE(decoder.on_data(data, out)) << data;
  // Calls are handed on once the answer is whole: it finishes, whether the events did or not.
  EXPECT_FALSE(decoder.on_data(kCallsFinish, out));
  EXPECT_FALSE(decoder.on_end(out));
  std::vector<std::string> calls;
  for (const auto& item : out) {
    if (const auto* call = std::get_if<RawChoice::ToolCall>(&item.value)) {
      calls.push_back(call->call.id + " " + call->call.name + " " +
                      json::dump(call->call.arguments));
    }
  }
  return calls;
}

TEST(ChatParallelCalls, ANewIdAfterWholeArgumentsStartsANewCall) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> both = {R"(call_A1 read_file {"path":"calc.py"})",
                                         R"(call_B2 read_file {"path":"notes.txt"})"};
  const std::vector<Case> cases = {
      {"each call whole in its own chunk",
       {call_fragment("call_A1", "read_file", R"({"path":"calc.py"})"),
        call_fragment("call_B2", "read_file", R"({"path":"notes.txt"})"), kCallsFinish},
       both},
      {"each call in fragments",
       {call_fragment("call_A1", "read_file", ""), call_fragment("", "", R"({"pa)"),
        call_fragment("", "", R"(th":"calc.py"})"), call_fragment("call_B2", "read_file", ""),
        call_fragment("", "", R"({"path":)"), call_fragment("", "", R"("notes.txt"})"),
        kCallsFinish},
       both},
      {"the second id beside its first fragment",
       {call_fragment("call_A1", "read_file", R"({"path":"calc.py"})"),
        call_fragment("call_B2", "", R"({"path":)"), call_fragment("", "read_file", ""),
        call_fragment("", "", R"("notes.txt"})")},
       both},
      {"a call without arguments is whole",
       {call_fragment("call_A1", "list_files", "{}"), call_fragment("call_B2", "list_files", "{}"),
        kCallsFinish},
       {"call_A1 list_files {}", "call_B2 list_files {}"}},
      // Unfinished arguments: the same call goes on under its new id.
      {"a new id while the arguments are unfinished",
       {call_fragment("call_A1", "read_file", R"({"pa)"), call_fragment("call_B2", "read_file", ""),
        call_fragment("", "", R"(th":"calc.py"})"), kCallsFinish},
       {R"(call_B2 read_file {"path":"calc.py"})"}},
      {"a new id before any arguments",
       {call_fragment("call_A1", "read_file", ""),
        call_fragment("call_B2", "", R"({"path":"calc.py"})")},
       {R"(call_B2 read_file {"path":"calc.py"})"}},
      {"the same id again goes on with the call",
       {call_fragment("call_A1", "read_file", R"({"path":"calc.py"})"),
        call_fragment("call_A1", "read_file", " ")},
       {R"(call_A1 read_file {"path":"calc.py"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded_calls(c.events), c.calls);
  }
}

}  // namespace
}  // namespace quorl::providers::openai::completion::streaming
