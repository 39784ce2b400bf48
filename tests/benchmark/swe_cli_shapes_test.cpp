// The real korvane-swe binary against the legitimate shapes of each wire's stream: every answer of
// the task (see task_rows.hpp) served in one shape, as services, gateways and local servers send
// them. Each row ends exit 0 with the whole patch, every command once and the exact final text.
// The tables guard the stream readers: a shape that stops reading fails its row.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "task_rows.hpp"

namespace korvane::benchmark::testing {
namespace {

using std::chrono::milliseconds;

// One answer of the task: a call of `tool` with `args`, or the text `text`.
struct Answer {
  // Decides which other fields are filled: a call has `id`, `tool` and `args`, a text has only
  // `text`. Each shape has to handle both, because one run of the task asks its wire for both
  // kinds.
  bool call = false;
  // Shapes may derive other ids from this one, such as "m1-r0" for an added call or "m1-fc" for
  // Gemini. The plain Gemini part does not carry it at all.
  std::string id;
  std::string tool;
  // Kept as JSON, not text: the chat and Messages shapes mostly dump it to a string and may cut
  // that string anywhere, while Gemini sends it as an object.
  Json args;
  std::string text;
};

// A wire whose every answer is served by `serve`.
Wire shaped_wire(const std::string& type, std::function<MockResponse(const Answer&)> serve) {
  // The wire gets two callbacks, one for calls and one for texts, and both end in the same
  // `serve`. Each captures its own copy, so the wire does not depend on the argument's lifetime.
  return {type,
          [serve](const std::string& id, const std::string& tool, const Json& args) {
            // Filled by position in the order call, id, tool, args, text. A field added in the
            // middle of Answer would shift the values here, in the text callback below and in
            // kFixAnswer.
            return serve(Answer{true, id, tool, args, {}});
          },
          [serve](const std::string& text) {
            return serve(Answer{false, {}, {}, {}, text});
          }};
}

// The task with every answer in one shape; its last answer is `final_text`.
Row shaped(const std::string& name, const Wire& wire, std::string final_text = "Fixed.") {
  // The turns are built while `final_text` still holds its value; the next statement moves it
  // away. Swapping the two would serve a last answer made from a moved-from string.
  Row row{name, wire.turns(final_text), {}};
  row.final_text = std::move(final_text);
  return row;
}

// The body cut into pieces of 1, 2, ..., 7 bytes, round and round.
std::vector<std::string> small_pieces(const std::vector<std::string>& events) {
  // The events are joined before cutting, so that a piece can end inside a line end, a field name
  // or a JSON token, and one piece can hold the end of one event and the start of the next.
  std::string body;
  for (const auto& e : events) body += e;
  std::vector<std::string> out;
  // `at` moves by the old size before the size changes, so nothing is skipped or sent twice. A
  // body of 10 bytes is cut at 0, 1, 3 and 6 into pieces of 1, 2, 3 and 4; after a piece of 7, 7 %
  // 7 + 1 starts again at 1.
  for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size % 7 + 1) {
    // substr stops at the end of the body, so the last piece may be shorter: 12 bytes give 1, 2,
    // 3, 4 and then 2.
    out.push_back(body.substr(at, size));
  }
  return out;
}

// Every "\n" of the events as "\r\n".
std::vector<std::string> crlf(std::vector<std::string> events) {
  // The input must have plain "\n" line ends, since a "\r" already there is kept and would give
  // "\r\r\n". Newlines inside JSON strings are untouched: a dump writes them as a backslash and an
  // "n", so only the framing changes.
  for (auto& e : events) {
    std::string out;
    for (char c : e) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    e = std::move(out);
  }
  return events;
}

// The fix's answer: its call and the finish, then a minute of `comment` and a connection that
// stays open. The answer is whole at its finish, so the program closes it and goes on at once.
Row held_after_finish(const std::string& name, const Wire& wire, std::vector<std::string> events,
                      const std::string& comment) {
  // Whatever the caller puts in `events` is sent first, so it has to end with the finish; the
  // padding below must only ever come after a whole answer.
  MockResponse held = MockResponse::event_stream(std::move(events));
  // 120 comments, 500 ms apart, make 60 seconds. A program that waited for the body to end would
  // spend that minute and then still face an open connection.
  for (int k = 0; k < 120; ++k) held.body.push_back({comment, milliseconds(500)});
  held.hang = true;
  // Only the fix's turn is replaced; the other turns keep the wire's usual answers, which shows
  // that the task goes on after the held one.
  Row row = reworded(name, wire, {{kFixTurn, std::move(held)}});
  // The row has to expect this, because the program leaves the response before its body has ended.
  // Index 0 is the fix, the first answer of the task.
  row.abandoned = std::vector<std::size_t>{0};
  return row;
}

// The first answer of the task: the fix.
const Answer kFixAnswer{true, "m1", "exec_command", {{"cmd", kFix}}, {}};

// ---- Chat completions ----------------------------------------------------------------------

Json chat_function(const Answer& a) { return {{"name", a.tool}, {"arguments", a.args.dump()}}; }

// The delta that carries the whole answer.
Json chat_delta(const Answer& a) {
  // A text's delta has no role, while a call's delta has one. Shapes that send the role in a chunk
  // of its own erase it from this delta first.
  if (!a.call) return {{"content", a.text}};
  // The outer braces become a JSON object of pairs, but the list of calls needs Json::array: from
  // bare braces nlohmann guesses between object and array by their content.
  return {
      {"role", "assistant"},
      {"tool_calls",
       Json::array(
           {{{"index", 0}, {"id", a.id}, {"type", "function"}, {"function", chat_function(a)}}})}};
}

// The finish reason has to agree with the kind of answer. Some rows below break this link on
// purpose on earlier chunks, but still close with this value or with "stop".
std::string chat_reason(const Answer& a) { return a.call ? "tool_calls" : "stop"; }

// Not JSON, so it is a finished event text with its own blank line and does not go through
// sse_data.
const std::string kChatDone = "data: [DONE]\n\n";

// The answer in one delta, the finish with the usage, "[DONE]": the events as data texts.
std::vector<Json> chat_chunks(const Answer& a) {
  // The positions are relied on below: chunk 0 is the whole answer and chunk 1 is the finish with
  // its usage. Rows edit `chunks[0]` or `chunks[1]` directly, so a chunk added here would make
  // them edit the wrong one.
  return {chunk(chat_delta(a)), usage_chunk(chat_reason(a))};
}

// Keeps the order of the chunks and adds "[DONE]" last. The row without "[DONE]" drops it with
// pop_back and so depends on that place.
std::vector<std::string> chat_events(const std::vector<Json>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(sse_data(c));
  out.push_back(kChatDone);
  return out;
}

// Wraps a shape that returns event texts, one string for each piece of the body. The pieces need
// not be whole events, which lets small_pieces pass through here too.
Wire chat_shape(std::function<std::vector<std::string>(const Answer&)> events) {
  return shaped_wire("moonshotai",
                     [events](const Answer& a) { return MockResponse::event_stream(events(a)); });
}

// The call's arguments in pieces of `size` bytes after a first delta with its id and name.
std::vector<Json> chat_call_in_pieces(const Answer& a, std::size_t size, const std::string& id) {
  // Only this first delta names the call; the later ones carry an index and a piece of the
  // arguments. The id is a parameter so that a row can replace the answer's own.
  std::vector<Json> chunks = {chunk(
      {{"role", "assistant"},
       {"tool_calls", Json::array({{{"index", 0},
                                    {"id", id},
                                    {"type", "function"},
                                    {"function", {{"name", a.tool}, {"arguments", ""}}}}})}})};
  const std::string text = a.args.dump();
  // For the arguments {"cmd":"ls"} and a size of 8, the pieces are {"cmd":" and ls"}. A size of 0
  // would never end the loop. The cut is by bytes, so arguments with characters of several bytes
  // could be split into invalid UTF-8, which nlohmann refuses to dump by default.
  for (std::size_t at = 0; at < text.size(); at += size) {
    chunks.push_back(chunk(
        {{"tool_calls",
          Json::array({{{"index", 0}, {"function", {{"arguments", text.substr(at, size)}}}}})}}));
  }
  // No finish is added: the caller appends it, and may first change the pieces.
  return chunks;
}

// Each row's shape is called for every answer of the task, so a shape that concerns only calls or
// only texts returns the plain chat_chunks stream for the other kind.
std::vector<Row> chat_rows() {
  // The total is the sum of the other two, 100 + 10 = 110.
  const Json usage = {{"prompt_tokens", 100}, {"completion_tokens", 10}, {"total_tokens", 110}};
  // A finish with an empty delta and no usage added, so that the usage can follow in a chunk of
  // its own.
  auto finish_only = [](const Answer& a) { return chunk(Json::object(), chat_reason(a)); };
  // The lambdas with [&] refer to `usage` and `finish_only`, which are locals of this function.
  // They may be called only while it runs, as shaped does when it builds the turns.
  std::vector<Row> rows = {
      shaped("usage in a chunk without choices after the finish", chat_shape([&](const Answer& a) {
               // The usage arrives after the finish reason and with an empty `choices`, so a
               // reader must neither take choices[0] for granted nor treat the missing choice as
               // an error.
               return chat_events(
                   {chunk(chat_delta(a)),
                    finish_only(a),
                    {{"id", "chatcmpl-1"}, {"choices", Json::array()}, {"usage", usage}}});
             })),
      shaped("a first chunk without choices, with prompt_filter_results",
             chat_shape([](const Answer& a) {
               // The stream's first chunk has an empty id and no choice, so nothing about the
               // answer may be settled from the first chunk alone.
               std::vector<Json> chunks = {
                   {{"id", ""},
                    {"choices", Json::array()},
                    {"prompt_filter_results",
                     Json::array({{{"prompt_index", 0},
                                   {"content_filter_results",
                                    {{"hate", {{"filtered", false}, {"severity", "safe"}}}}}}})}}};
               for (auto& c : chat_chunks(a)) chunks.push_back(std::move(c));
               return chat_events(chunks);
             })),
      shaped("content_filter_results beside each delta", chat_shape([](const Answer& a) {
               auto chunks = chat_chunks(a);
               // The ratings go on both chunks, the finish too, and sit in the choice beside
               // `delta`, not inside it.
               for (auto& c : chunks) {
                 c["choices"][0]["content_filter_results"] = {
                     {"hate", {{"filtered", false}, {"severity", "safe"}}},
                     {"violence", {{"filtered", false}, {"severity", "safe"}}}};
               }
               return chat_events(chunks);
             })),
      shaped("keep-alive comments and blank data lines", chat_shape([](const Answer& a) {
               // The stream opens with a comment and an event whose data is empty. Neither is
               // JSON, and parsing the empty data would fail before the answer starts.
               std::vector<std::string> out = {": keep-alive\n\n", "data:\n\n"};
               for (auto& e : chat_events(chat_chunks(a))) {
                 out.push_back(std::move(e));
                 // One piece holds two blocks, and here the empty data line has a trailing space,
                 // unlike the one at the start. It also follows "[DONE]", so there are bytes after
                 // the end mark.
                 out.push_back(": keep-alive\n\ndata: \n\n");
               }
               return out;
             })),
      shaped("a role-only first delta and an empty last delta", chat_shape([&](const Answer& a) {
               Json body = chat_delta(a);
               // The role has its own chunk here. For a text answer this erases nothing, since its
               // delta has no role.
               body.erase("role");
               // The empty delta comes between the answer and the finish: it adds nothing and must
               // not end the answer or start a new one.
               return chat_events({chunk({{"role", "assistant"}, {"content", ""}}), chunk(body),
                                   chunk(Json::object()), usage_chunk(chat_reason(a))});
             })),
      shaped("reasoning_content deltas first", chat_shape([](const Answer& a) {
               // The row still expects exactly "Fixed.", so reasoning that leaked into the
               // answer's text would fail it.
               return chat_events({chunk({{"role", "assistant"}, {"reasoning_content", "Let me "}}),
                                   chunk({{"reasoning_content", "think."}}), chunk(chat_delta(a)),
                                   usage_chunk(chat_reason(a))});
             })),
      shaped("reasoning deltas first", chat_shape([](const Answer& a) {
               // The same under the field name `reasoning`, with a null `content` beside the
               // second piece that must read as no text.
               return chat_events({chunk({{"role", "assistant"}, {"reasoning", "Let me "}}),
                                   chunk({{"reasoning", "think."}, {"content", nullptr}}),
                                   chunk(chat_delta(a)), usage_chunk(chat_reason(a))});
             })),
      shaped("call ids like functions.exec_command:0", chat_shape([](const Answer& a) {
               if (!a.call) return chat_events(chat_chunks(a));
               // For exec_command the id becomes "functions.exec_command:0", with a dot and a
               // colon that have to be accepted. Two answers that call the same tool get the same
               // id, so ids are not unique across turns here. Arguments of up to 1000 bytes arrive
               // in one piece.
               auto chunks = chat_call_in_pieces(a, 1000, "functions." + a.tool + ":0");
               chunks.push_back(usage_chunk("tool_calls"));
               return chat_events(chunks);
             })),
      shaped("arguments in 1-byte pieces", chat_shape([](const Answer& a) {
               if (!a.call) return chat_events(chat_chunks(a));
               // Every byte of the arguments gets its own chunk, so no single piece is valid JSON
               // by itself; they can be parsed only once joined.
               auto chunks = chat_call_in_pieces(a, 1, a.id);
               chunks.push_back(usage_chunk("tool_calls"));
               return chat_events(chunks);
             })),
      shaped("text one character a piece, characters of several bytes",
             chat_shape([](const Answer& a) {
               if (a.call) return chat_events(chat_chunks(a));
               std::vector<Json> chunks;
               // Each pass takes one whole UTF-8 character. Bytes of the form 10xxxxxx continue
               // the character before them, so for E2 9C 93 `end` moves from at + 1 to at + 3 and
               // the piece has 3 bytes. A cut inside a character would give a string nlohmann
               // refuses to dump.
               for (std::size_t at = 0; at < a.text.size();) {
                 std::size_t end = at + 1;
                 while (end < a.text.size() &&
                        (static_cast<unsigned char>(a.text[end]) & 0xC0) == 0x80) {
                   ++end;
                 }
                 chunks.push_back(chunk({{"content", a.text.substr(at, end - at)}}));
                 at = end;
               }
               chunks.push_back(usage_chunk("stop"));
               return chat_events(chunks);
             }),
             "Fixed: a + b \xE2\x9C\x93 caf\xC3\xA9 \xF0\x9F\x98\x80."),
      shaped("three calls interleaved by index", chat_shape([](const Answer& a) {
               if (!a.call) return chat_events(chat_chunks(a));
               // Builds a piece of an added read_file call. The id, type and name go only into the
               // first piece; later calls pass an empty id, which is not used.
               auto read = [](int index, const std::string& id, const std::string& piece,
                              bool first) {
                 Json call = {{"index", index}, {"function", {{"arguments", piece}}}};
                 if (first) {
                   call["id"] = id;
                   call["type"] = "function";
                   call["function"]["name"] = "read_file";
                 }
                 return chunk({{"tool_calls", Json::array({call})}});
               };
               const std::string args = a.args.dump();
               // Integer division, so for an odd length the second half is one byte longer: 13
               // bytes split into 6 and 7. Both halves are cut from the same string and join to
               // the exact arguments.
               const std::size_t half = args.size() / 2;
               // The answer's own call takes index 1, between the two added ones, so it is neither
               // the first nor the last call in the answer.
               auto mine = [&](const std::string& piece, bool first) {
                 Json call = {{"index", 1}, {"function", {{"arguments", piece}}}};
                 if (first) {
                   call["id"] = a.id;
                   call["type"] = "function";
                   call["function"]["name"] = a.tool;
                 }
                 return chunk({{"tool_calls", Json::array({call})}});
               };
               // The pieces come in the order 0, 1, 2, 0, 1, 2. A reader that appended to the
               // latest call instead of the one named by the index would mix them: call 0 is
               // {"path": and then "calc.py"}, with pieces of calls 1 and 2 between.
               return chat_events(
                   {read(0, a.id + "-r0", "{\"path\":", true), mine(args.substr(0, half), true),
                    read(2, a.id + "-r2", "{\"path\":", true), read(0, "", "\"calc.py\"}", false),
                    mine(args.substr(half), false), read(2, "", "\"test_calc.py\"}", false),
                    usage_chunk("tool_calls")});
             })),
      shaped("CRLF line ends",
             chat_shape([](const Answer& a) { return crlf(chat_events(chat_chunks(a))); })),
      shaped("data: without a space", chat_shape([](const Answer& a) {
               std::vector<std::string> out;
               // In server-sent events the space after the colon is optional, and only one is
               // removed when present. The end mark below is written the same way, so it has to be
               // recognised without its space too.
               for (const auto& c : chat_chunks(a)) out.push_back("data:" + c.dump() + "\n\n");
               out.push_back("data:[DONE]\n\n");
               return out;
             })),
      shaped("each chunk in several data lines", chat_shape([](const Answer& a) {
               std::vector<std::string> out;
               for (const auto& c : chat_chunks(a)) {
                 // An indent of 1 makes dump write line breaks. A parser of server-sent events
                 // joins data lines with "\n", and between JSON tokens that is plain whitespace,
                 // so the joined text parses to the same chunk.
                 const std::string text = c.dump(1);
                 std::string event;
                 std::size_t at = 0;
                 // The condition finds the next line end and stores it in `nl`; the step then
                 // moves past it. A text of three lines gives two passes, and the last line, which
                 // has no "\n" after it, is added behind the loop together with the blank line
                 // that closes the event.
                 for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos;
                      at = nl + 1) {
                   event += "data: " + text.substr(at, nl - at) + "\n";
                 }
                 out.push_back(event + "data: " + text.substr(at) + "\n\n");
               }
               out.push_back(kChatDone);
               return out;
             })),
      shaped("the body in pieces of 1 to 7 bytes",
             chat_shape([](const Answer& a) { return small_pieces(chat_events(chat_chunks(a))); })),
      shaped("content null and usage null beside the calls, logprobs and fingerprints",
             chat_shape([](const Answer& a) {
               auto chunks = chat_chunks(a);
               // Only for calls: in a text answer this field holds the text itself, and the null
               // would erase the answer.
               if (a.call) chunks[0]["choices"][0]["delta"]["content"] = nullptr;
               for (auto& c : chunks) {
                 c["system_fingerprint"] = "fp_1";
                 c["choices"][0]["logprobs"] = nullptr;
                 // The null goes only where a chunk has no usage, so the finish keeps its real
                 // counts.
                 if (!c.contains("usage")) c["usage"] = nullptr;
               }
               return chat_events(chunks);
             })),
      shaped("usage in every chunk", chat_shape([](const Answer& a) {
               auto chunks = chat_chunks(a);
               // A running count on the first chunk, 100 + 1 = 101. The finish chunk still brings
               // its own usage after it.
               chunks[0]["usage"] = {
                   {"prompt_tokens", 100}, {"completion_tokens", 1}, {"total_tokens", 101}};
               return chat_events(chunks);
             })),
      shaped("arguments as an object", chat_shape([](const Answer& a) {
               auto chunks = chat_chunks(a);
               // The check is needed because a text's delta has no `tool_calls`, and nlohmann's
               // non-const operator[] would create the missing members instead of failing.
               if (a.call) {
                 chunks[0]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] =
                     a.args;
               }
               return chat_events(chunks);
             })),
      shaped("the finish without [DONE], the connection closed",
             shaped_wire("moonshotai",
                         [](const Answer& a) {
                           auto events = chat_events(chat_chunks(a));
                           // Removes "[DONE]", which chat_events puts last. The finish chunk is
                           // then the last event.
                           events.pop_back();
                           MockResponse r = MockResponse::event_stream(std::move(events));
                           // The end of the body is marked only by the closing connection. After a
                           // finish reason that is a normal end, not a broken stream.
                           r.framing = test_support::BodyFraming::kClose;
                           return r;
                         })),
      // What the answer does not need never fails it.
      shaped(
          "a content filter's report without a delta between chunks",
          chat_shape([](const Answer& a) {
            // The choice has a null finish reason and no `delta` member at all, and the ids around
            // it are empty. It is sent both before the answer and between the answer and its
            // finish.
            const Json report = {
                {"choices",
                 Json::array({{{"content_filter_offsets",
                                {{"check_offset", 0}, {"start_offset", 0}, {"end_offset", 9}}},
                               {"content_filter_results",
                                {{"hate", {{"filtered", false}, {"severity", "safe"}}}}},
                               {"finish_reason", nullptr},
                               {"index", 0}}})},
                {"created", 0},
                {"id", ""},
                {"model", ""},
                {"object", ""}};
            return chat_events({report, chunk(chat_delta(a)), report, usage_chunk(chat_reason(a))});
          })),
      shaped("a finish chunk without a delta", chat_shape([](const Answer& a) {
               Json finish = usage_chunk(chat_reason(a));
               // The member is missing here, while the next row has it present but null; a reader
               // has to accept both.
               finish["choices"][0].erase("delta");
               return chat_events({chunk(chat_delta(a)), finish});
             })),
      shaped("a null delta between chunks and on the finish", chat_shape([](const Answer& a) {
               // A whole chunk whose delta is null, between the answer and its finish. It counts
               // as a delta with nothing in it.
               Json empty = chunk(nullptr);
               Json finish = usage_chunk(chat_reason(a));
               finish["choices"][0]["delta"] = nullptr;
               return chat_events({chunk(chat_delta(a)), empty, finish});
             })),
      shaped("an empty finish reason on every chunk", chat_shape([](const Answer& a) {
               // An empty string has to count as no finish reason. Only the last chunk has a real
               // one; taking "" for a finish would end the answer at the chunk that only gives the
               // role.
               return chat_events({chunk({{"role", "assistant"}}, ""), chunk(chat_delta(a), ""),
                                   chunk(Json::object(), ""), usage_chunk(chat_reason(a))});
             })),
      shaped("a usage without its total", chat_shape([](const Answer& a) {
               auto chunks = chat_chunks(a);
               // Chunk 1 is the finish, the one that carries the usage.
               chunks[1]["usage"].erase("total_tokens");
               return chat_events(chunks);
             })),
      shaped("a null cached count", chat_shape([](const Answer& a) {
               auto chunks = chat_chunks(a);
               // The member is present but null, which differs from missing: reading it straight
               // as a number would throw in nlohmann.
               chunks[1]["usage"]["prompt_tokens_details"] = {{"cached_tokens", nullptr}};
               return chat_events(chunks);
             })),
      shaped("calls without an index", chat_shape([](const Answer& a) {
               if (!a.call) return chat_events(chat_chunks(a));
               auto chunks = chat_call_in_pieces(a, 8, a.id);
               // The index is taken from the opening delta and from every later piece. The later
               // ones then have neither id nor index, so the only thing that ties them to a call
               // is that they follow it.
               for (auto& c : chunks) c["choices"][0]["delta"]["tool_calls"][0].erase("index");
               chunks.push_back(usage_chunk("tool_calls"));
               return chat_events(chunks);
             })),
  };
  // Proxies put finish reasons on intermediate chunks: what follows one continues the answer, and
  // its calls run once it is whole, each once.
  for (const char* reason : {"stop", "tool_calls"}) {
    // `reason` is captured as a pointer, which is enough because it points at a string literal
    // that outlives the loop.
    rows.push_back(shaped(std::string("the finish reason ") + reason + " on every chunk",
                          chat_shape([reason](const Answer& a) {
                            std::vector<Json> chunks;
                            if (a.call) {
                              chunks = chat_call_in_pieces(a, 8, a.id);
                            } else {
                              // Cuts by bytes, so "Fixed." becomes "Fix" and "ed."; the text has
                              // to be ASCII for this.
                              for (std::size_t at = 0; at < a.text.size(); at += 3) {
                                chunks.push_back(chunk({{"content", a.text.substr(at, 3)}}));
                              }
                            }
                            // A text's chunks say "stop" in both.
                            for (auto& c : chunks) {
                              // With "stop", a call's chunks all claim a finished text answer
                              // while the arguments are still arriving. Acting on the first one
                              // would lose the call or run it with part of its arguments.
                              c["choices"][0]["finish_reason"] = a.call ? reason : "stop";
                            }
                            // The closing chunk has the reason that fits the answer, so the last
                            // reason can differ from those before it.
                            chunks.push_back(usage_chunk(chat_reason(a)));
                            return chat_events(chunks);
                          })));
  }
  // shaped is called with its default, so the last answer served is "Fixed."; setting `final_text`
  // on the row afterwards changes only what is expected, not what is sent.
  Row later = shaped(
      "text, reasoning and empty pieces after a call's finish, half a second later",
      shaped_wire("moonshotai", [](const Answer& a) {
        if (!a.call) return MockResponse::event_stream(chat_events(chat_chunks(a)));
        // Everything the call needs is in these two events. What follows must neither change the
        // call nor make it run a second time.
        MockResponse r = MockResponse::event_stream(
            {sse_data(chunk(chat_delta(a))), sse_data(chunk(Json::object(), "tool_calls"))});
        // The text comes 500 ms after the finish and still belongs to the answer, since the
        // expected final text has it once for each of the two calling answers. The events after it
        // follow without a pause.
        r.body.push_back({sse_data(chunk({{"content", "Running it now."}})), milliseconds(500)});
        r.body.push_back(
            {sse_data(chunk({{"reasoning_content", "It should pass."}})), milliseconds(0)});
        // An empty piece for call 0, which is already complete. It adds nothing to the arguments
        // and must not count as a new call.
        r.body.push_back(
            {sse_data(chunk({{"tool_calls",
                              Json::array({{{"index", 0}, {"function", {{"arguments", ""}}}}})}})),
             milliseconds(0)});
        // The older single-call form of the delta, also empty: with no name and no arguments it is
        // not a call.
        r.body.push_back(
            {sse_data(chunk({{"function_call", {{"arguments", ""}}}})), milliseconds(0)});
        r.body.push_back({kChatDone, milliseconds(0)});
        return r;
      }));
  // The text of the main agent's two calling answers is part of its final text.
  later.final_text = "Running it now.Running it now.Fixed.";
  rows.push_back(std::move(later));
  // Two calls in the fix's answer, a finish behind each, then "stop": both run, once each.
  {
    const Json read = {{"path", "calc.py"}};
    // Dumped to text because the arguments are sent as a string, cut after 9 bytes below. Even an
    // empty command gives 10 bytes, {"cmd":""}, so the cut stays inside the string.
    const std::string fix = Json{{"cmd", kFix}}.dump();
    // The read is whole before the first "tool_calls". The second call starts after that finish,
    // and its last piece shares a chunk with the next one. The last reason is "stop" although the
    // answer has calls, so whether there are calls has to be judged by the deltas, not by the last
    // reason.
    rows.push_back(reworded(
        "a finish after each of two calls, then stop", chat_wire(),
        {{kFixTurn,
          MockResponse::event_stream(chat_events(
              {chunk({{"role", "assistant"},
                      {"tool_calls",
                       Json::array({{{"index", 0},
                                     {"id", "m0"},
                                     {"type", "function"},
                                     {"function",
                                      {{"name", "read_file"}, {"arguments", read.dump()}}}}})}}),
               chunk(Json::object(), "tool_calls"),
               chunk({{"tool_calls", Json::array({{{"index", 1},
                                                   {"id", "m1"},
                                                   {"type", "function"},
                                                   {"function",
                                                    {{"name", "exec_command"},
                                                     {"arguments", fix.substr(0, 9)}}}}})}}),
               chunk(
                   {{"tool_calls",
                     Json::array({{{"index", 1}, {"function", {{"arguments", fix.substr(9)}}}}})}},
                   "tool_calls"),
               usage_chunk("stop")}))}}));
  }
  // The program asks for one answer: a server's second choice is never read.
  rows.push_back(shaped(
      "a second choice interleaved", chat_shape([](const Answer& a) {
        // The second choice has the same kind of answer as the first. Its call has index 0 as
        // well, so a reader that ignored the choice would mix it with the real one, and its
        // command, if run, would leave a line in ../side.log.
        const Json other =
            a.call
                ? Json{{"tool_calls",
                        Json::array({{{"index", 0},
                                      {"id", "z9"},
                                      {"type", "function"},
                                      {"function",
                                       {{"name", "exec_command"},
                                        {"arguments",
                                         Json{{"cmd", "echo second >> ../side.log"}}.dump()}}}}})}}
                : Json{{"content", "Second choice."}};
        // The delta and the finish reason share one chunk, so a reader that ignored the choice's
        // index would also take this finish for the end of the first choice.
        Json second = chunk(other, chat_reason(a));
        second["choices"][0]["index"] = 1;
        auto chunks = chat_chunks(a);
        // The two inserts turn answer, finish into second, answer, second, finish. The second
        // choice is therefore the first thing in the stream and also stands between the answer and
        // its finish.
        chunks.insert(chunks.begin() + 1, second);
        chunks.insert(chunks.begin(), second);
        return chat_events(chunks);
      })));
  // A finished answer is not held by what follows its finish: a server that sends keep-alives
  // and never closes is closed by the program, and the task goes on at once.
  rows.push_back(held_after_finish(
      "keep-alives after the finish, no [DONE], never closed", chat_wire(),
      {sse_data(chunk(chat_delta(kFixAnswer))), sse_data(chunk(Json::object(), "tool_calls")),
       sse_data({{"choices", Json::array()}, {"usage", usage}})},
      ": keep-alive\n\n"));
  // A finish repeated without end adds nothing to the answer: it holds no turn open either.
  rows.push_back(held_after_finish(
      "the finish repeated every half second, no [DONE], never closed", chat_wire(),
      {sse_data(chunk(chat_delta(kFixAnswer))), sse_data(chunk(Json::object(), "tool_calls"))},
      sse_data(chunk(Json::object(), "tool_calls"))));
  // Some servers open the arguments with an empty object, then send them whole.
  rows.push_back(
      shaped("arguments opened with an empty object", chat_shape([](const Answer& a) {
               if (!a.call) return chat_events(chat_chunks(a));
               auto chunks = chat_call_in_pieces(a, 12, a.id);
               // The "{}" goes between the opening delta with its empty arguments and the first
               // real piece. Simply joined, the arguments would read {}{"cmd": and so on, which is
               // not valid JSON, so the early empty object has to give way to what follows.
               chunks.insert(
                   chunks.begin() + 1,
                   chunk({{"tool_calls",
                           Json::array({{{"index", 0}, {"function", {{"arguments", "{}"}}}}})}}));
               chunks.push_back(usage_chunk("tool_calls"));
               return chat_events(chunks);
             })));
  return rows;
}

TEST(SweCliShapes, EveryLegitimateChatStreamShapeGivesTheWholeRun) {
  // All rows and their answers are built before the first one runs.
  expect_rows("moonshotai", chat_rows());
}

// ---- Anthropic Messages ---------------------------------------------------------------------

// The answer's events: message_start, the block, message_delta with the stop reason, then `end`
// (message_stop by default).
std::vector<Json> messages_events(const Answer& a, std::vector<Json> end = {m::message_stop()}) {
  // Rows insert and edit by position in this list: 0 is message_start, 1 the block's start, 2 its
  // delta, 3 its stop, 4 the message_delta with the stop reason, and `end` follows from 5. A
  // change of this order has to be carried over to them.
  std::vector<Json> out = {m::message_start(100)};
  if (a.call) {
    out.push_back(m::tool_use_start(0, a.id, a.tool));
    out.push_back(m::input_json_delta(0, a.args.dump()));
  } else {
    out.push_back(m::text_start(0));
    out.push_back(m::text_delta(0, a.text));
  }
  out.push_back(m::block_stop(0));
  out.push_back(m::message_delta(a.call ? "tool_use" : "end_turn", 10));
  // An empty `end` leaves message_delta as the last event, for the rows that show that
  // message_stop is not needed.
  for (auto& e : end) out.push_back(std::move(e));
  return out;
}

// Gives one text for each event, in the same order, so rows can still put single events between
// them after framing.
std::vector<std::string> framed(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(m::event(e));
  return out;
}

// As for chat, the shape returns pieces of the body that need not match whole events.
Wire messages_shape(std::function<std::vector<std::string>(const Answer&)> events) {
  return shaped_wire("anthropic",
                     [events](const Answer& a) { return MockResponse::event_stream(events(a)); });
}

// The answer's block at `index` in place of block 0.
std::vector<Json> at_index(std::vector<Json> events, std::uint64_t index) {
  // Events of the message itself have no index and must not get one. Every indexed event gets the
  // same number, so this works only on a list with one block and has to run before another block
  // is inserted.
  for (auto& e : events) {
    if (e.contains("index")) e["index"] = index;
  }
  return events;
}

std::vector<Row> messages_rows() {
  std::vector<Row> rows = {
      shaped("pings between events", messages_shape([](const Answer& a) {
               std::vector<std::string> out;
               for (auto& e : framed(messages_events(a))) {
                 // The ping stands before each event, so the stream opens with one, ahead of
                 // message_start, and others fall inside the open block.
                 out.push_back(m::event(m::ping()));
                 out.push_back(std::move(e));
               }
               return out;
             })),
      shaped("thinking with signature deltas first", messages_shape([](const Answer& a) {
               // The answer moves to block 1 because the thinking takes block 0. Block 0 is
               // inserted right behind message_start and is closed before block 1 opens.
               auto events = at_index(messages_events(a), 1);
               const std::vector<Json> thinking = {m::thinking_start(0),
                                                   m::thinking_delta(0, "Let me "),
                                                   m::thinking_delta(0, "think."),
                                                   m::signature_delta(0, "EqQBCkgIARAB"),
                                                   m::signature_delta(0, "GAIiQO4"),
                                                   m::block_stop(0)};
               events.insert(events.begin() + 1, thinking.begin(), thinking.end());
               return framed(events);
             })),
      shaped("thinking whose start carries its signature, given again in a delta",
             messages_shape([](const Answer& a) {
               auto events = at_index(messages_events(a), 1);
               Json start = m::thinking_start(0);
               // The block's start already has the full signature and the delta below repeats the
               // same value. Appending one to the other would double it.
               start["content_block"]["signature"] = "EqQBCkgIARAB";
               const std::vector<Json> thinking = {start, m::thinking_delta(0, "Let me think."),
                                                   m::signature_delta(0, "EqQBCkgIARAB"),
                                                   m::block_stop(0)};
               events.insert(events.begin() + 1, thinking.begin(), thinking.end());
               return framed(events);
             })),
      // The service documents that new delta types may come.
      shaped("a citations delta in the text", messages_shape([](const Answer& a) {
               auto events = messages_events(a);
               // Only a text block can carry citations. Position 3 is behind the text delta and
               // before the block's stop, so the unknown delta arrives while the block is open and
               // must leave its text as it is.
               if (!a.call) {
                 events.insert(
                     events.begin() + 3,
                     Json{{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta",
                           {{"type", "citations_delta"},
                            {"citation", {{"type", "char_location"}, {"cited_text", "a + b"}}}}}});
               }
               return framed(events);
             })),
      shaped("redacted thinking first", messages_shape([](const Answer& a) {
               auto events = at_index(messages_events(a), 1);
               // This block has its whole content in the start and no delta: a block may go
               // straight from start to stop.
               events.insert(events.begin() + 1,
                             {Json{{"type", "content_block_start"},
                                   {"index", 0},
                                   {"content_block",
                                    {{"type", "redacted_thinking"}, {"data", "EmwKAhgBEgy3va"}}}},
                              m::block_stop(0)});
               return framed(events);
             })),
      shaped("text before the call", messages_shape([](const Answer& a) {
               if (!a.call) return framed(messages_events(a));
               auto events = at_index(messages_events(a), 1);
               // The text is empty on purpose: the text of calling answers counts towards the
               // final text, and the row expects "Fixed." alone.
               events.insert(events.begin() + 1,
                             {m::text_start(0), m::text_delta(0, ""), m::block_stop(0)});
               return framed(events);
             })),
      // A block starts from what its start carries; the deltas add to it.
      shaped("a text's first part and a call's whole input in the block's start",
             messages_shape([](const Answer& a) {
               auto events = messages_events(a);
               if (a.call) {
                 // The whole input is in the start and the only input delta is erased, so the
                 // arguments must not depend on a delta arriving.
                 events[1]["content_block"]["input"] = a.args;
                 events.erase(events.begin() + 2);
               } else {
                 // "Fixed." is split into "Fix" in the start and "ed." in the delta. A reader that
                 // began from an empty text would end with "ed.".
                 events[1]["content_block"]["text"] = a.text.substr(0, 3);
                 events[2]["delta"]["text"] = a.text.substr(3);
               }
               return framed(events);
             })),
      shaped("no message_stop",
             messages_shape([](const Answer& a) { return framed(messages_events(a, {})); })),
      shaped("data lines without event lines", messages_shape([](const Answer& a) {
               std::vector<std::string> out;
               // Without an event line the kind of each event is known only from the `type` inside
               // its JSON.
               for (const auto& e : messages_events(a)) out.push_back("data: " + e.dump() + "\n\n");
               return out;
             })),
      shaped("CRLF line ends",
             messages_shape([](const Answer& a) { return crlf(framed(messages_events(a))); })),
      shaped("the body in pieces of 1 to 7 bytes", messages_shape([](const Answer& a) {
               return small_pieces(framed(messages_events(a)));
             })),
      shaped("input and text in 1-byte pieces", messages_shape([](const Answer& a) {
               // The events are built by hand because messages_events sends the content in one
               // delta. This list ends at message_delta, so the row also needs the answer to be
               // whole without message_stop.
               std::vector<Json> events = {m::message_start(100)};
               const std::string whole = a.call ? a.args.dump() : a.text;
               events.push_back(a.call ? m::tool_use_start(0, a.id, a.tool) : m::text_start(0));
               // One delta for each byte, so the content has to be ASCII: a lone byte of a longer
               // character could not be dumped as JSON.
               for (char c : whole) {
                 const std::string piece(1, c);
                 events.push_back(a.call ? m::input_json_delta(0, piece) : m::text_delta(0, piece));
               }
               events.push_back(m::block_stop(0));
               events.push_back(m::message_delta(a.call ? "tool_use" : "end_turn", 10));
               return framed(events);
             })),
      shaped("events of kinds the program does not know", messages_shape([](const Answer& a) {
               auto events = messages_events(a);
               // Placed between the block's start and its delta, with the open block's index:
               // skipping it must not close or reset that block.
               events.insert(events.begin() + 2,
                             Json{{"type", "content_block_future"}, {"index", 0}, {"x", {1}}});
               return framed(events);
             })),
      // Usage is never needed by the answer.
      shaped("a stop without usage, a start whose usage lacks a count",
             messages_shape([](const Answer& a) {
               auto events = messages_events(a);
               // The usage object stays and lacks only this count, while the stop loses its usage
               // altogether below.
               events[0]["message"]["usage"].erase("input_tokens");
               for (auto& e : events) {
                 // Found by its type and not by its position, so this holds if events are added
                 // before it.
                 if (e["type"] == "message_delta") e.erase("usage");
               }
               return framed(events);
             })),
  };
  // The message is whole at its stop reason: nothing after it is waited for.
  rows.push_back(held_after_finish("pings after the stop reason, never closed", anthropic_wire(),
                                   framed(messages_events(kFixAnswer, {})), m::event(m::ping())));
  return rows;
}

TEST(SweCliShapes, EveryLegitimateMessagesStreamShapeGivesTheWholeRun) {
  expect_rows("anthropic", messages_rows());
}

// ---- Gemini generate-content -----------------------------------------------------------------

// The answer's part.
Json gemini_part(const Answer& a) { return a.call ? gc::call(a.tool, a.args) : gc::text(a.text); }

// For shapes that differ in the JSON of their chunks; gc::stream does the framing. Shapes that
// change the bytes of the stream use gemini_framed.
Wire gemini_shape(std::function<std::vector<Json>(const Answer&)> chunks) {
  return shaped_wire("gemini", [chunks](const Answer& a) { return gc::stream(chunks(a)); });
}

// The shape returns the body's pieces already framed, so it decides about line ends and cuts
// itself.
Wire gemini_framed(std::function<std::vector<std::string>(const Answer&)> events) {
  return shaped_wire("gemini",
                     [events](const Answer& a) { return MockResponse::event_stream(events(a)); });
}

std::vector<std::string> gemini_events(const std::vector<Json>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(gc::event(c));
  return out;
}

// The whole answer, finish and usage in a single chunk; the total is 10 + 1 = 11. Calls and texts
// both finish with "STOP", so only the parts tell whether there is a call. Rows edit chunk 0 and
// count on it being the only one.
std::vector<Json> gemini_chunks(const Answer& a) {
  return {gc::chunk({gemini_part(a)}, "STOP", gc::usage(10, 1, 11))};
}

std::vector<Row> gemini_rows() {
  std::vector<Row> rows = {
      shaped("calls with the service's ids", gemini_shape([](const Answer& a) {
               auto chunks = gemini_chunks(a);
               if (a.call) {
                 // For the call "m1" the id becomes "m1-fc". Other rows add no id, so a call has
                 // to work with and without one.
                 chunks[0]["candidates"][0]["content"]["parts"][0]["functionCall"]["id"] =
                     a.id + "-fc";
               }
               return chunks;
             })),
      shaped("thought parts first", gemini_shape([](const Answer& a) {
               // The second chunk mixes a signed thought with the answer's part, so the parts have
               // to be told apart one by one and not by chunk. The usage counts the thought too:
               // 10 + 1 + 3 = 14.
               return std::vector<Json>{
                   gc::chunk({gc::thought("Let me look.")}),
                   gc::chunk({gc::thought("Signed.", "c2lnLTE="), gemini_part(a)}, "STOP",
                             gc::usage(10, 1, 14, 3))};
             })),
      shaped("a signature-only part after the answer", gemini_shape([](const Answer& a) {
               // The last part has a signature but an empty text. It must neither add to the
               // answer nor hide the call or text of the chunk before it.
               return std::vector<Json>{
                   gc::chunk({gemini_part(a)}),
                   gc::chunk({{{"text", ""}, {"thoughtSignature", "c2lnLTI="}}}, "STOP",
                             gc::usage(10, 1, 11))};
             })),
      shaped("text over several chunks, the finish in a chunk without parts",
             gemini_shape([](const Answer& a) {
               std::vector<Json> chunks;
               // A call is sent whole because its arguments are an object here, which cannot be
               // cut like a string; only texts are spread, "Fixed." as "Fix" and "ed.".
               if (a.call) {
                 chunks.push_back(gc::chunk({gemini_part(a)}));
               } else {
                 for (std::size_t at = 0; at < a.text.size(); at += 3) {
                   chunks.push_back(gc::chunk({gc::text(a.text.substr(at, 3))}));
                 }
               }
               chunks.push_back(gc::chunk({}, "STOP", gc::usage(10, 1, 11)));
               return chunks;
             })),
      shaped("the finish in a chunk without content", gemini_shape([](const Answer& a) {
               // The finishing candidate has no `content` member at all, where the row before has
               // a content without parts.
               return std::vector<Json>{
                   gc::chunk({gemini_part(a)}),
                   Json{{"candidates", Json::array({{{"finishReason", "STOP"}, {"index", 0}}})},
                        {"usageMetadata", gc::usage(10, 1, 11)}}};
             })),
      shaped("usage and a response id on every chunk", gemini_shape([](const Answer& a) {
               // The first chunk has usage but no finish reason, 10 + 0 = 10, and the answer's
               // chunk brings 11. Usage alone must not be read as the end.
               auto chunks = std::vector<Json>{
                   gc::chunk({gc::thought("Hm.")}, std::nullopt, gc::usage(10, 0, 10)),
                   gemini_chunks(a)[0]};
               for (auto& c : chunks) c["responseId"] = "resp-1";
               return chunks;
             })),
      shaped("LF line ends", gemini_framed([](const Answer& a) {
               std::vector<std::string> out;
               for (const auto& c : gemini_chunks(a)) out.push_back("data: " + c.dump() + "\n\n");
               return out;
             })),
      shaped("the body in pieces of 1 to 7 bytes", gemini_framed([](const Answer& a) {
               return small_pieces(gemini_events(gemini_chunks(a)));
             })),
      // Usage and ratings are never needed by the answer.
      shaped("usage without its total", gemini_shape([](const Answer& a) {
               auto chunks = gemini_chunks(a);
               chunks[0]["usageMetadata"].erase("totalTokenCount");
               return chunks;
             })),
      shaped("a safety rating of a category newer than the program",
             gemini_shape([](const Answer& a) {
               // The category that may be unknown comes first and a long-known one after it, so
               // the first must not stop the reading of the rest of the chunk.
               auto chunks = gemini_chunks(a);
               chunks[0]["candidates"][0]["safetyRatings"] = Json::array(
                   {{{"category", "HARM_CATEGORY_IMAGE_HATE"}, {"probability", "NEGLIGIBLE"}},
                    {{"category", "HARM_CATEGORY_HARASSMENT"}, {"probability", "NEGLIGIBLE"}}});
               return chunks;
             })),
  };
  // A proxy may put "STOP" on every chunk: what follows it continues the answer.
  rows.push_back(shaped("STOP on every chunk", gemini_shape([](const Answer& a) {
                          // Even the thought before the call says "STOP", so a reader that ended
                          // at the first one would have no call, and for a text only "Fix".
                          std::vector<Json> chunks;
                          if (a.call) {
                            chunks.push_back(gc::chunk({gc::thought("Let me run it.")}, "STOP"));
                            chunks.push_back(gc::chunk({gemini_part(a)}, "STOP"));
                          } else {
                            for (std::size_t at = 0; at < a.text.size(); at += 3) {
                              chunks.push_back(gc::chunk({gc::text(a.text.substr(at, 3))}, "STOP"));
                            }
                          }
                          // Only the last chunk has usage. back() needs at least one chunk, so the
                          // text must not be empty: the loop above would then add none.
                          chunks.back()["usageMetadata"] = gc::usage(10, 1, 11);
                          return chunks;
                        })));
  // The answer is whole once its quiet window closes: nothing after it is waited for.
  rows.push_back(held_after_finish("comments after the finish, never closed", gemini_wire(),
                                   gemini_events(gemini_chunks(kFixAnswer)),
                                   ": keep-alive\r\n\r\n"));
  return rows;
}

TEST(SweCliShapes, EveryLegitimateGenerateContentStreamShapeGivesTheWholeRun) {
  // As with the other wires, the whole table is built first and then run.
  expect_rows("gemini", gemini_rows());
}

}  // namespace
}  // namespace korvane::benchmark::testing
