/*
 * Holds GrowingArrayWriter to the text that dump gives for the same body. The first test sends a
 * fixed run of bodies through one writer, so whatever one body leaves behind in it is there when
 * the next is written; the order of the list is therefore part of the test. The second test has
 * two threads write different conversations through one shared writer.
 */
#include "json/growing_array_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "json/dump.hpp"

namespace quorl::json {
namespace {

Value j(const char* text) { return Value::parse(text); }

Value body_with(Value messages) {
  Value body = Value::object();
  body["model"] = "m";
  body["messages"] = std::move(messages);
  body["stream"] = true;
  return body;
}

// One writer through a run of bodies whose array grows, changes in place and shrinks; every
// text must be the plain dump of its body.
TEST(GrowingArrayWriter, EveryBodyIsWrittenAsItsPlainDump) {
  Value user = j(R"({"role":"user","content":"hi \"there\"\n"})");
  Value bad_utf8 = Value::object();
  bad_utf8["content"] = std::string("caf\xC3 \xFF");
  bad_utf8[std::string("k\xFF")] = 1;
  Value replaced = Value::object();  // the text the invalid bytes above are written as
  replaced["content"] = std::string("caf\xEF\xBF\xBD \xEF\xBF\xBD");
  replaced[std::string("k\xEF\xBF\xBD")] = 1;
  std::string long_text;
  while (long_text.size() < 3000) long_text += "line \"quoted\"\tand \\ more \xC3\xA9\n";
  Value long_message = Value{{"role", "tool"}, {"content", long_text}};
  // long_message already holds its own copy of the text, so only long_changed gets the X. A line
  // is 28 bytes long and 1500 = 53 * 28 + 16, which is the `d` of `and`: one ASCII byte changes,
  // while the length and the UTF-8 stay intact.
  long_text[1500] = 'X';
  Value long_changed = Value{{"role", "tool"}, {"content", long_text}};
  Value deep = j(R"({"role":"tool","content":[{"a":[1,2,{"b":[3]}]}]})");
  Value deeper = j(R"({"role":"tool","content":[{"a":[1,2,{"b":[4]}]}]})");

  // Some neighbours are equal as values but not as text, such as 1 and 1.0 or 0.0 and -0.0, so
  // value equality cannot decide whether earlier text still fits. Going from [12,345,6.5] to
  // [1,34,6] makes each element's new text a prefix of its old one, which a comparison ending with
  // the shorter text would take for unchanged.
  std::vector<std::pair<std::string, Value>> bodies{
      {"first", body_with(Value::array({user}))},
      {"grown", body_with(Value::array(
                    {user, j(R"({"role":"assistant","content":"ok"})"), Value{{"n", 1}}}))},
      {"integer becomes float", body_with(Value::array({user, Value{{"n", 1.0}}}))},
      {"float becomes unsigned", body_with(Value::array({user, Value{{"n", 1u}}}))},
      {"zero", body_with(Value::array({user, Value{{"n", 0.0}}}))},
      {"negative zero", body_with(Value::array({user, Value{{"n", -0.0}}}))},
      {"members reordered", body_with(Value::array({user, j(R"({"b":2,"a":1})")}))},
      {"members in first order", body_with(Value::array({user, j(R"({"a":1,"b":2})")}))},
      {"invalid UTF-8", body_with(Value::array({user, bad_utf8}))},
      {"invalid UTF-8 again", body_with(Value::array({user, bad_utf8, deep}))},
      {"deep change", body_with(Value::array({user, bad_utf8, deeper}))},
      {"replacement characters", body_with(Value::array({user, replaced, deeper}))},
      {"long text", body_with(Value::array({user, long_message}))},
      {"long text changed inside", body_with(Value::array({user, long_changed}))},
      {"shrunk", body_with(Value::array({user}))},
      {"empty array", body_with(Value::array())},
      {"null and bool elements", body_with(Value::array({nullptr, true, false, "s"}))},
      {"numbers", body_with(Value::array({12, 345, 6.5}))},
      {"each text a prefix of the last", body_with(Value::array({1, 34, 6}))},
      {"each text the last one extended", body_with(Value::array({12, 345, 6.5, 7}))},
      {"array not first", j(R"({"x\"y\n":1,"messages":[{"role":"user"}],"z":[1.5,-2]})")},
      {"array last", j(R"({"x":{},"messages":[{"role":"user"},[]]})")},
      {"not an array", j(R"({"messages":{"role":"user"}})")},
      {"no array", j(R"({"model":"m"})")},
      {"empty object", Value::object()},
      {"not an object", Value::array({user})},
      {"back to the first", body_with(Value::array({user}))},
  };
  GrowingArrayWriter writer("messages");
  for (const auto& [name, body] : bodies) {
    EXPECT_EQ(writer.dump(body), dump(body)) << name;
  }
}

TEST(GrowingArrayWriter, ThreadsSharingOneWriterEachGetTheirOwnBody) {
  GrowingArrayWriter writer("messages");
  // Each thread builds its own messages and reports through its own flag, which is read only after
  // both joins, so the flags need no lock; the writer is the one object both threads use.
  auto run = [&writer](std::string role, bool* ok) {
    Value messages = Value::array();
    for (int turn = 0; turn < 200; ++turn) {
      messages.push_back(Value{{"role", role}, {"turn", turn}});
      Value body = body_with(messages);
      if (writer.dump(body) != dump(body)) *ok = false;
    }
  };
  bool first_ok = true;
  bool second_ok = true;
  std::thread first(run, "user", &first_ok);
  std::thread second(run, "assistant", &second_ok);
  first.join();
  second.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
}

}  // namespace
}  // namespace quorl::json
