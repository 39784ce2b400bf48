/*
 * Runs scripted server-sent event bodies through the Responses stream reader and compares what
 * comes out, item by item, with short text lines. A fake HTTP client cuts each body into byte
 * pieces and can end it with a transport error; the event source reads from that client, and drain
 * polls the resulting stream to its end while turning items into text. The golden bodies run at
 * several piece sizes against one expected list, and the edge cases cover endings, failures and
 * odd records. Two further tests look at what the text lines don't show: the structured failure
 * behind an error, and the fields recorded on the telemetry span.
 */
#include "providers/openai/responses_api/streaming/assembly.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "mock_responses.hpp"
#include "trace_recorder.hpp"

namespace quorl::providers::openai::responses_api::streaming {
namespace {

namespace mr = korvane::test_support::responses;
using quorl::streaming::RawStreamingChoice;
using quorl::streaming::ToolCallDeltaPart;

// A body handed out in fixed pieces, optionally failing after the last one.
class PieceStream final : public http_client::ByteStream {
 public:
  // Takes the pieces and the error by value and moves them in, so the stream owns its data and
  // does not depend on the client that made it.
  PieceStream(std::vector<std::string> pieces, std::optional<std::string> error)
      : pieces_(std::move(pieces)), error_(std::move(error)) {}
  // Gives the pieces in order, then the error if there is one, then the end. The stop token is
  // ignored, since no call blocks.
  std::optional<tl::expected<std::string, http_client::Error>> next(std::stop_token) override {
    if (next_ < pieces_.size()) return pieces_[next_++];
    // Reached only once the pieces are used up, so a transport error always comes after the whole
    // scripted body.
    if (error_) {
      auto e = http_client::Error(http_client::Error::Instance{*error_});
      // Cleared before returning so that the error is given once and the next call reports the
      // end; otherwise a reader that polls on after an error would never finish.
      error_.reset();
      return tl::unexpected(std::move(e));
    }
    return std::nullopt;
  }
  // Never waits: every piece is at hand.
  std::optional<tl::expected<std::string, http_client::Error>> next_within(
      std::stop_token stop, std::chrono::nanoseconds) override {
    // The time limit is dropped: this returns a piece, the error or the end at once, so no test
    // here depends on timing.
    return next(stop);
  }

 private:
  std::vector<std::string> pieces_;
  // Index of the first piece not yet handed out; it stops at the size of the list, which is how
  // the end is recognized.
  std::size_t next_ = 0;
  // Empty means that the body ends cleanly, and also that the error has already been handed out.
  std::optional<std::string> error_;
};

// Answers one request with the body cut into pieces of `size` bytes (0: one piece).
class PieceClient final : public http_client::HttpClientExt {
 public:
  // A size of 0 hands the body over whole; an error, when given, follows the last piece.
  PieceClient(std::string body, std::size_t size, std::optional<std::string> error = std::nullopt)
      : body_(std::move(body)), size_(size), error_(std::move(error)) {}
  // Builds the response anew from the stored body and does not look at the request. As the method
  // is const, the members are copied from and not used up, so a second request would get the same
  // answer.
  tl::expected<http_client::StreamingResponse, http_client::Error> send_streaming(
      http_client::Request, std::stop_token) const override {
    std::vector<std::string> pieces;
    // The step must be at least 1 for the loop to move on, so 0 is turned into the body's length.
    const std::size_t step = size_ == 0 ? std::max<std::size_t>(body_.size(), 1) : size_;
    // The last piece may be shorter: 12 bytes at a size of 5 give pieces of 5, 5 and 2. An empty
    // body gives no piece at all, so the stream goes straight to its error or its end. The cut
    // counts bytes and may fall inside a line or a multi-byte character.
    for (std::size_t at = 0; at < body_.size(); at += step)
      pieces.push_back(body_.substr(at, step));
    http_client::StreamingResponse response;
    response.status = 200;
    response.version = "HTTP/1.1";
    // Presents the body as server-sent events, which is the form the scripted records have.
    response.headers.append("content-type", "text/event-stream");
    // The error travels with the body and not in place of the response: the request itself
    // succeeds with status 200 and the failure shows up while reading.
    response.body = std::make_unique<PieceStream>(std::move(pieces), error_);
    return response;
  }

 private:
  std::string body_;
  std::size_t size_;
  std::optional<std::string> error_;
};

// Every raw item in a short form; internal call ids are shown as #1, #2 in order of first use.
// The kinds of failure the errors carry go to `failures` when given.
std::vector<std::string> drain(
    const std::string& body, std::size_t piece, std::optional<std::string> error = std::nullopt,
    std::vector<quorl::completion::ProviderFailure>* failures = nullptr) {
  // The client above ignores these values; the host is under a name reserved for never resolving.
  http_client::Request request;
  request.method = "POST";
  request.url = "http://responses.invalid/responses";
  auto stream = stream_from_event_source(
      http_client::sse::GenericEventSource(std::make_shared<PieceClient>(body, piece, error),
                                           std::move(request)),
      "OpenAI", telemetry::Span());
  // Maps an internal call id to its short label. Lookups are by the id itself, so the map's
  // sorting has no effect on the numbering.
  std::map<std::string, std::string> ids;
  // Internal ids differ from run to run, so the expected lists use labels. The same label on a
  // name, an args and a call line proves that all three carry one internal id.
  auto label = [&](const std::string& internal) {
    // Checks the length of each id that is shown; a mismatch is reported but the draining goes on.
    EXPECT_EQ(internal.size(), 21u);
    // The label is worked out before the insertion, from the current size: the first id gets #1,
    // the second #2. For an id already present emplace changes nothing and returns the old entry,
    // so the label built for that call is dropped.
    auto [it, fresh] = ids.emplace(internal, "#" + std::to_string(ids.size() + 1));
    return it->second;
  };
  std::vector<std::string> out;
  // An empty optional is the end of the stream; an item that holds an error still counts as an
  // item and keeps the loop going.
  while (auto item = stream->next({})) {
    if (!*item) {
      out.push_back("error " + item->error().to_string());
      // Keeps the structured failure beside the text line, because the text alone does not tell
      // the kind, type and code apart.
      if (failures != nullptr) failures->push_back(item->error().failure());
      // Polling goes on after an error, so anything the stream gave afterwards would show up as
      // extra lines. An expected list that ends with its error line thus also states that the
      // stream ended there.
      continue;
    }
    const auto& v = (*item)->value;
    if (const auto* t = std::get_if<RawStreamingChoice::Text>(&v)) {
      out.push_back("text " + t->text);
    } else if (const auto* d = std::get_if<RawStreamingChoice::ToolCallDelta>(&v)) {
      // A delta carries either the call's name or a chunk of its arguments. The chunk is shown as
      // it came, unparsed, since a fragment need not be valid JSON.
      if (const auto* n = std::get_if<ToolCallDeltaPart::Name>(&d->content.value)) {
        out.push_back("name " + d->id + " " + label(d->internal_call_id) + " " + n->name);
      } else {
        out.push_back("args " + d->id + " " + label(d->internal_call_id) + " " +
                      std::get<ToolCallDeltaPart::ArgumentsChunk>(d->content.value).chunk);
      }
    } else if (const auto* c = std::get_if<RawStreamingChoice::ToolCall>(&v)) {
      // A missing call_id shows as a dash. The words for a signature and for extra parameters
      // appear only when these are set, so an expected line without them also states that they are
      // unset.
      out.push_back("call " + c->call.id + " " + label(c->call.internal_call_id) + " " +
                    c->call.call_id.value_or("-") + " " + c->call.name + " " +
                    json::dump(c->call.arguments) + (c->call.signature ? " signed" : "") +
                    (c->call.additional_params ? " params" : ""));
    } else if (const auto* r = std::get_if<RawStreamingChoice::ReasoningDelta>(&v)) {
      // The trailing word tells whether the delta names its reasoning item; the goldens expect
      // none.
      out.push_back("reasoning-delta " + r->reasoning + (r->id ? " id" : ""));
    } else if (const auto* r = std::get_if<RawStreamingChoice::Reasoning>(&v)) {
      const auto& content = r->content.value;
      // Anything other than a summary is taken to be encrypted content; std::get would throw on
      // another alternative and so fail the test.
      std::string what =
          std::holds_alternative<quorl::completion::ReasoningContent::Summary>(content)
              ? "summary " + std::get<quorl::completion::ReasoningContent::Summary>(content).value
              : "encrypted " +
                    std::get<quorl::completion::ReasoningContent::Encrypted>(content).value;
      out.push_back("reasoning " + r->id.value_or("-") + " " + what);
    } else if (const auto* m = std::get_if<RawStreamingChoice::MessageId>(&v)) {
      out.push_back("message-id " + m->id);
    } else if (const auto* f = std::get_if<RawStreamingChoice::FinalResponse>(&v)) {
      // Dereferences the usage without a check, so a final response must carry one. The completed
      // events without usage in the edge cases come out as zeros.
      const auto u = *f->response->token_usage();
      // The order is input, output, total, cached input, cache creation. The usage of 120, 30 and
      // 100 in the first golden shows as 120/30/150/100/0, the total being 120 + 30.
      out.push_back("final " + std::to_string(u.input_tokens) + "/" +
                    std::to_string(u.output_tokens) + "/" + std::to_string(u.total_tokens) + "/" +
                    std::to_string(u.cached_input_tokens) + "/" +
                    std::to_string(u.cache_creation_input_tokens));
    }
  }
  return out;
}

// A body with the exact lines it must produce, whatever the size of the pieces it arrives in.
struct Golden {
  std::string name;
  std::string body;
  std::vector<std::string> expected;
  // Keeps the whole event body out of GoogleTest's messages, where the name is enough.
  friend void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }
};

// The first body shows a finished reasoning item split up: one line for each summary part, then
// one for the encrypted content, all under rs_1. The second shows that finished calls are held
// back: fc_B is done before the text, yet its call line comes after it. Held calls come out just
// before the final response in the order they finished, B then A, while the labels #1 and #2 keep
// the order in which they were added.
std::vector<Golden> goldens() {
  return {
      {"ReasoningTwoSummariesAndEncrypted",
       mr::Turn()
           .created()
           .summary_delta("rs_1", "Look")
           .summary_delta("rs_1", "ing.")
           .reasoning_done("rs_1", {"First part.", "Second part."}, "gAAA-enc")
           .text("msg_1", "Hel")
           .text("msg_1", "lo")
           .message_done("msg_1", "Hello")
           .completed(mr::usage(120, 30, 100))
           .body(),
       {"reasoning-delta Look", "reasoning-delta ing.", "reasoning rs_1 summary First part.",
        "reasoning rs_1 summary Second part.", "reasoning rs_1 encrypted gAAA-enc", "text Hel",
        "text lo", "message-id msg_1", "final 120/30/150/100/0"}},
      {"TwoCallsInterleavedFinishedBThenA",
       mr::Turn()
           .created()
           .call_added("fc_A", "call_A", "read_file")
           .call_added("fc_B", "call_B", "exec_command")
           .arguments("fc_A", "{\"path\":")
           .arguments("fc_B", "{\"cmd\":\"ls\"}")
           .arguments("fc_A", "\"a.txt\"}")
           .call_done("fc_B", "call_B", "exec_command", "{\"cmd\":\"ls\"}")
           .text("msg_1", "Working.")
           .call_done("fc_A", "call_A", "read_file", "{\"path\":\"a.txt\"}")
           .completed(mr::usage(10, 5, 0))
           .body(),
       {"name fc_A #1 read_file", "name fc_B #2 exec_command",
        "args fc_A #1 {\"path\":", "args fc_B #2 {\"cmd\":\"ls\"}", "args fc_A #1 \"a.txt\"}",
        "text Working.", "call fc_B #2 call_B exec_command {\"cmd\":\"ls\"}",
        "call fc_A #1 call_A read_file {\"path\":\"a.txt\"}", "final 10/5/15/0/0"}},
  };
}

// Shared by the three tests below, so that each golden is run once for each piece size.
class GoldenStream : public ::testing::TestWithParam<Golden> {};

// Size 0 gives the body in one piece: many records arrive together and must still come out as
// separate items.
TEST_P(GoldenStream, WholeBody) { EXPECT_EQ(drain(GetParam().body, 0), GetParam().expected); }

// Five bytes is less than the data prefix with its space, which takes six, so lines are cut even
// within their field name.
TEST_P(GoldenStream, FiveBytePieces) { EXPECT_EQ(drain(GetParam().body, 5), GetParam().expected); }

// The hardest cut: each line end, and each byte of a record, arrives on its own.
TEST_P(GoldenStream, OneBytePieces) { EXPECT_EQ(drain(GetParam().body, 1), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Responses, GoldenStream, ::testing::ValuesIn(goldens()),
                         [](const auto& info) { return info.param.name; });

// A response the service left incomplete at its output limit.
std::string incomplete_at_output_limit() {
  // Shared by an edge case, which checks the text of the error, and by the failure test, which
  // checks its kind and type.
  return mr::Turn()
      .raw({{"type", "response.incomplete"},
            {"response",
             mr::response_object("r", "incomplete",
                                 {{"incomplete_details", {{"reason", "max_output_tokens"}}}})}})
      .body();
}

// Like a golden, but able to break the connection after the body.
struct EdgeCase {
  std::string name;
  std::string body;
  // Unset means the body just ends, which the reader must tell apart from a broken connection when
  // no terminal event came.
  std::optional<std::string> transport_error;
  std::vector<std::string> expected;
  friend void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
};

class StreamEdge : public ::testing::TestWithParam<EdgeCase> {};

// Seven bytes rarely line up with the records. In BlankDataAndDoneSkipped the first piece ends one
// byte into the three-byte blank character, as the data prefix takes six.
TEST_P(StreamEdge, Items) {
  EXPECT_EQ(drain(GetParam().body, 7, GetParam().transport_error), GetParam().expected);
}

// Text goes out at once but finished calls are held until the completed event, so each failure
// before it drops them: TransportErrorAfterTwoCalls gives its text and the error, and neither
// call. Error text is code, colon, message, or the message alone when the code is null or empty. A
// call that was added but never done leaves just its deltas, and empty arguments on a finished
// call become {}. In the unreadable record, column 116 is its closing brace: the record is read to
// its end before it is refused.
INSTANTIATE_TEST_SUITE_P(
    Responses, StreamEdge,
    ::testing::Values(
        // Only a terminal event finishes the answer: a body that ends before one was cut.
        EdgeCase{"NoRecords",
                 "",
                 std::nullopt,
                 {"error ProviderError: stream ended before the answer finished"}},
        EdgeCase{"BodyEndingBeforeTheTerminalEvent",
                 mr::Turn()
                     .created()
                     .call_done("fc_1", "call_1", "f", "{}")
                     .text("msg_1", "Hal")
                     .message_done("msg_1", "Hal")
                     .body(),
                 std::nullopt,
                 {"text Hal", "message-id msg_1",
                  "error ProviderError: stream ended before the answer finished"}},
        EdgeCase{"BlankDataAndDoneSkipped",
                 "data: \xe2\x80\x83 \n\ndata: [DONE]\n\n" +
                     mr::Turn().text("m", "ok").completed(mr::usage(1, 1, 0)).body(),
                 std::nullopt,
                 {"text ok", "final 1/1/2/0/0"}},
        // The service's error event fails the answer with its code and message; what came
        // before it stays, held calls and the final response go.
        EdgeCase{"ErrorEventFailsTheAnswer",
                 mr::Turn().call_done("fc_1", "call_1", "f", "{}").text("m", "Hal").body() +
                     mr::sse({{"type", "error"},
                              {"code", "server_error"},
                              {"message", "The server had an error."},
                              {"param", nullptr},
                              {"sequence_number", 9}}) +
                     mr::Turn().text("m", "after").completed(mr::usage(1, 1, 0)).body(),
                 std::nullopt,
                 {"text Hal", "error ProviderError: server_error: The server had an error."}},
        EdgeCase{"ErrorEventWithItsFieldsUnderError",
                 mr::sse({{"type", "error"},
                          {"error",
                           {{"type", "invalid_request_error"},
                            {"code", "context_length_exceeded"},
                            {"message", "Too long."}}}}),
                 std::nullopt,
                 {"error ProviderError: context_length_exceeded: Too long."}},
        EdgeCase{"ErrorEventWithoutCode",
                 mr::sse({{"type", "error"}, {"code", nullptr}, {"message", "Overloaded."}}),
                 std::nullopt,
                 {"error ProviderError: Overloaded."}},
        // The answer is whole at its terminal event: nothing after it is read or waited for,
        // and nothing after it fails it.
        EdgeCase{"TheFirstCompletedEndsTheStream",
                 mr::Turn()
                     .completed(mr::usage(1, 1, 1))
                     .completed(mr::usage(7, 3, 2))
                     .raw({{"type", "response.completed"},
                           {"response", mr::response_object("resp_1", "completed")}})
                     .body(),
                 std::nullopt,
                 {"final 1/1/2/1/0"}},
        EdgeCase{"ATransportErrorAfterCompletedLeavesTheAnswerWhole",
                 mr::Turn()
                     .call_done("fc_1", "call_1", "f", "{}")
                     .text("m", "ok")
                     .completed(mr::usage(1, 1, 0))
                     .body(),
                 "connection reset by peer",
                 {"text ok", "call fc_1 #1 call_1 f {}", "final 1/1/2/0/0"}},
        // A piece of the answer that could not be read or decoded leaves it no answer; events of
        // kinds the reader does not know carry none.
        EdgeCase{"AnItemRecordThatCannotBeReadLosesTheAnswer",
                 mr::Turn().call_done("fc_1", "call_1", "f", "{}").text("m", "Hal").body() +
                     mr::sse({{"type", "response.output_text.delta"},
                              {"item_id", "m"},
                              {"output_index", 0},
                              {"content_index", 0},
                              {"delta", 5},
                              {"sequence_number", 3}}) +
                     mr::Turn().text("m", "never").completed(mr::usage(1, 1, 0)).body(),
                 std::nullopt,
                 {"text Hal",
                  "error ProviderError: stream chunk could not be read: data did not match any "
                  "variant of untagged enum StreamingCompletionChunk at line 1 column 116"}},
        EdgeCase{"ALineThatIsNotUtf8LosesTheAnswer",
                 mr::Turn().text("m", "Hal").body() +
                     "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\","
                     "\"output_index\":0,\"content_index\":0,\"delta\":\"f \xFF\","
                     "\"sequence_number\":3}\n\n" +
                     mr::Turn().text("m", "never").completed(mr::usage(1, 1, 0)).body(),
                 std::nullopt,
                 {"text Hal",
                  "error ProviderError: stream chunk could not be read: invalid utf-8 sequence "
                  "in event stream line"}},
        EdgeCase{"EventsOfOtherKindsAreSkipped",
                 mr::sse({{"type", "keepalive"}, {"sequence_number", 1}}) +
                     mr::sse({{"type", "response.queued"}, {"response", nullptr}}) +
                     mr::Turn().text("m", "ok").completed(mr::usage(1, 1, 0)).body(),
                 std::nullopt,
                 {"text ok", "final 1/1/2/0/0"}},
        EdgeCase{"CallAddedButNeverDone",
                 mr::Turn()
                     .call_added("fc_1", "call_1", "f")
                     .arguments("fc_1", "{}")
                     .raw({{"type", "response.completed"},
                           {"response", mr::response_object("resp_1", "completed")}})
                     .body(),
                 std::nullopt,
                 {"name fc_1 #1 f", "args fc_1 #1 {}", "final 0/0/0/0/0"}},
        EdgeCase{"CallDoneWithoutAddedGetsAFreshId",
                 mr::Turn()
                     .call_done("fc_9", "call_9", "g", "")
                     .raw({{"type", "response.completed"},
                           {"response", mr::response_object("resp_1", "completed")}})
                     .body(),
                 std::nullopt,
                 {"call fc_9 #1 call_9 g {}", "final 0/0/0/0/0"}},
        EdgeCase{"RefusalLikeText",
                 mr::Turn()
                     .raw({{"type", "response.refusal.delta"},
                           {"item_id", "m"},
                           {"output_index", 0},
                           {"content_index", 0},
                           {"delta", "No."}})
                     .raw({{"type", "response.completed"},
                           {"response", mr::response_object("resp_1", "completed")}})
                     .body(),
                 std::nullopt,
                 {"text No.", "final 0/0/0/0/0"}},
        EdgeCase{"FailedDropsHeldCallsAndFinal",
                 mr::Turn()
                     .call_done("fc_1", "call_1", "f", "{}")
                     .failed("server_error", "The model broke.")
                     .text("m", "after")
                     .body(),
                 std::nullopt,
                 {"error ProviderError: server_error: The model broke."}},
        EdgeCase{"FailedWithEmptyCode",
                 mr::Turn().failed("", "Only the message.").body(),
                 std::nullopt,
                 {"error ProviderError: Only the message."}},
        EdgeCase{"FailedWithoutError",
                 mr::Turn()
                     .raw({{"type", "response.failed"},
                           {"response", mr::response_object("r", "failed")}})
                     .body(),
                 std::nullopt,
                 {"error ProviderError: OpenAI response stream returned a failed response"}},
        EdgeCase{"IncompleteWithReason",
                 incomplete_at_output_limit(),
                 std::nullopt,
                 {"error ProviderError: OpenAI response stream was incomplete: max_output_tokens"}},
        EdgeCase{"IncompleteWithoutDetails",
                 mr::Turn()
                     .raw({{"type", "response.incomplete"},
                           {"response", mr::response_object("r", "incomplete")}})
                     .body(),
                 std::nullopt,
                 {"error ProviderError: OpenAI response stream was incomplete: unknown reason"}},
        EdgeCase{"TransportErrorAfterTwoCalls",
                 mr::Turn()
                     .call_done("fc_1", "call_1", "f", "{}")
                     .call_done("fc_2", "call_2", "g", "{}")
                     .text("m", "t")
                     .body(),
                 std::string("connection reset"),
                 {"text t", "error ProviderError: Http client error: connection reset"}}),
    [](const auto& info) { return info.param.name; });

// The service's failures carry what it named them by, as the other wires' do, so that a caller
// can tell a busy service from a refused request.
TEST(ResponsesStreamFailures, CarryTheCodeTheServiceNamed) {
  using Kind = quorl::completion::ProviderFailure::Kind;
  // One failing body and the parts its single failure must carry.
  struct Case {
    const char* name;
    std::string body;
    // ServiceError stands for a failure the service reported, Stopped for an answer cut short at a
    // limit.
    Kind kind;
    // The type the service gave under its error object, or the reason an answer was incomplete;
    // empty where the body gives neither.
    std::string type;
    std::string code;
  };
  // The first two rows hold the two layouts of an error event, with the fields at the top level or
  // under error; only the nested one has a type beside its code. For the incomplete response the
  // reason lands in type and the code stays empty.
  const std::vector<Case> cases = {
      {"error event",
       mr::sse({{"type", "error"},
                {"code", "rate_limit_exceeded"},
                {"message", "slow down"},
                {"param", nullptr}}),
       Kind::ServiceError, "", "rate_limit_exceeded"},
      {"error event with its fields under error",
       mr::sse({{"type", "error"},
                {"error",
                 {{"type", "invalid_request_error"},
                  {"code", "context_length_exceeded"},
                  {"message", "Too long."}}}}),
       Kind::ServiceError, "invalid_request_error", "context_length_exceeded"},
      {"failed response", mr::Turn().failed("server_error", "The model broke.").body(),
       Kind::ServiceError, "", "server_error"},
      {"incomplete response", incomplete_at_output_limit(), Kind::Stopped, "max_output_tokens", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<quorl::completion::ProviderFailure> failures;
    // The text lines are dropped, since only the failures matter here; the whole body goes in as
    // one piece.
    drain(c.body, 0, std::nullopt, &failures);
    // Must hold before the first element is used. Being an assertion, it leaves the test on a
    // mismatch, so the rows after it are not run.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, c.kind);
    EXPECT_EQ(failures[0].type, c.type);
    EXPECT_EQ(failures[0].code, c.code);
  }
}

// Follows the response's id, model and usage from the events to the caller's span. The id and
// model asserted below are those of the scripted events, while the usage is given here: 9 input, 4
// output and 2 cached tokens.
TEST(ResponsesStreamSpan, RecordsIdModelAndUsageOnTheFirstPollSpan) {
  korvane::testing::TraceRecorder recorder;
  const std::string body = mr::Turn().created().completed(mr::usage(9, 4, 2)).body();
  // The five keys are declared when the span opens, without values; the values asserted below can
  // only come from reading the stream.
  auto span = telemetry::Span::open(
      "turn", "test", telemetry::Level::Info,
      {"gen_ai.response.id", "gen_ai.response.model", "gen_ai.usage.input_tokens",
       "gen_ai.usage.output_tokens", "gen_ai.usage.cached_tokens"},
      {});
  // The span is handed to the stream, and the request stays empty because the client does not look
  // at it.
  auto stream =
      stream_from_event_source(http_client::sse::GenericEventSource(
                                   std::make_shared<PieceClient>(body, 0), http_client::Request{}),
                               "OpenAI", span);
  // Reads to the end so that the completed event, which carries the usage, has been handled before
  // the recorder is asked.
  while (stream->next({})) {
  }
  const auto spans = recorder.spans_named("turn");
  // Exactly one span of this name: the stream must record on the one it was given and not open
  // another like it.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].text("gen_ai.response.id"), "resp_1");
  EXPECT_EQ(spans[0].text("gen_ai.response.model"), "gpt-5");
  // The recorder gives values as text, so the counts are compared as strings.
  EXPECT_EQ(spans[0].text("gen_ai.usage.input_tokens"), "9");
  EXPECT_EQ(spans[0].text("gen_ai.usage.output_tokens"), "4");
  EXPECT_EQ(spans[0].text("gen_ai.usage.cached_tokens"), "2");
}

}  // namespace
}  // namespace quorl::providers::openai::responses_api::streaming
