/*
 * Pins the exact wording that HTTP, completion and prompt errors show. The errors nest: an
 * http_client Error can sit inside a CompletionError, and that inside a PromptError, with each
 * layer putting its own prefix before the text of its cause. One table drives the wording checks,
 * and a second test reads back the messages carried by the prompt errors. The strings are compared
 * whole, so a changed prefix or punctuation mark in one layer also breaks the rows that wrap it.
 */
#include "completion/completion_error.hpp"

#include <gtest/gtest.h>

#include "completion/prompt_error.hpp"

namespace quorl::completion {
namespace {

using http_client::Error;
using http_client::StatusCode;

// Prefixes read from the outside in: Instance{"reset"} gives "Http client error: reset",
// CompletionError puts "HttpError: " before it, and PromptError puts "CompletionError: " before
// that. The debug() rows check the other rendering, which shows the variant name with its quoted
// payload, or the bare name when there is none. An empty message still leaves the prefix and its
// trailing space.
TEST(ErrorTexts, EveryKindDisplaysItsPrefixAndCause) {
  struct Case {
    // Owns its text, since each row is rendered from a temporary error.
    std::string shown;
    const char* expected;
  };
  for (const Case& c : {
           Case{Error(Error::Protocol{"invalid uri character"}).to_string(),
                "Http error: invalid uri character"},
           Case{Error(Error::InvalidStatusCode{{404}}).to_string(),
                "Invalid status code: 404 Not Found"},
           Case{Error(Error::InvalidStatusCodeWithMessage{{429}, "slow down"}).to_string(),
                "Invalid status code 429 Too Many Requests with message: slow down"},
           // A status without a standard phrase is named by its number alone.
           Case{Error(Error::InvalidStatusCodeWithMessage{{529}, ""}).to_string(),
                "Invalid status code 529 with message: "},
           Case{Error(Error::InvalidHeaderValue{"failed to parse header value"}).to_string(),
                "Header value outside of legal range: failed to parse header value"},
           Case{Error(Error::NoHeaders{}).to_string(),
                "Request in error state, cannot access headers"},
           Case{Error(Error::StreamEnded{}).to_string(), "Stream ended"},
           Case{Error(Error::InvalidContentType{"text/html"}).to_string(),
                "Invalid content type was returned: \"text/html\""},
           Case{Error(Error::InvalidContentType{"a\"b\n"}).to_string(),
                "Invalid content type was returned: \"a\\\"b\\n\""},
           Case{Error(Error::Instance{"connection refused"}).to_string(),
                "Http client error: connection refused"},
           Case{Error(Error::Instance{"x"}).debug(), "Instance(\"x\")"},
           Case{Error(Error::StreamEnded{}).debug(), "StreamEnded"},
           Case{CompletionError(Error(Error::Instance{"reset"})).to_string(),
                "HttpError: Http client error: reset"},
           Case{CompletionError(json::Error("missing field `a`", json::Position{1, 2})).to_string(),
                "JsonError: missing field `a` at line 1 column 2"},
           Case{CompletionError(CompletionError::UrlError{"relative URL without a base"})
                    .to_string(),
                "UrlError: relative URL without a base"},
           Case{CompletionError(MessageError::conversion("no audio")).to_string(),
                "RequestError: Message conversion error: no audio"},
           Case{CompletionError::request("Failed to get tool definitions").to_string(),
                "RequestError: Failed to get tool definitions"},
           Case{CompletionError::response("").to_string(), "ResponseError: "},
           Case{CompletionError::provider("Provider doesn't support only using specific tools")
                    .to_string(),
                "ProviderError: Provider doesn't support only using specific tools"},
           Case{CompletionError::provider("x").debug(), "ProviderError(\"x\")"},
           Case{CompletionError(MessageError::conversion("y")).debug(),
                "RequestError(ConversionError(\"y\"))"},
           Case{PromptError::completion_error(CompletionError(Error(Error::Instance{"reset"})))
                    .to_string(),
                "CompletionError: HttpError: Http client error: reset"},
           Case{PromptError::max_turn_error(3, {Message::user("a"), Message::assistant("b")},
                                            Message::user("q"))
                    .to_string(),
                "MaxTurnError: (reached max turn limit: 3)"},
           Case{PromptError::prompt_cancelled({}, "user hit stop").to_string(),
                "PromptCancelled: user hit stop"},
       }) {
    EXPECT_EQ(c.shown, c.expected);
  }
  // The phrases are also checked on StatusCode directly, including the less common 103 and 425.
  EXPECT_EQ(StatusCode{200}.to_string(), "200 OK");
  EXPECT_EQ(StatusCode{103}.to_string(), "103 Early Hints");
  EXPECT_EQ(StatusCode{425}.to_string(), "425 Too Early");
}

}  // namespace
}  // namespace quorl::completion

namespace quorl::completion {
namespace {

// The text of a max turn error shows only the limit, so the history and the prompt have to be
// reached through get<>().
TEST(PromptError, KeepsTheConversationItWasGiven) {
  auto error = PromptError::max_turn_error(2, {Message::user("a")}, Message::user("q"));
  const auto* max_turn = error.get<PromptError::MaxTurnError>();
  // ASSERT rather than EXPECT, because the lines below dereference the pointer and must not run on
  // null.
  ASSERT_NE(max_turn, nullptr);
  EXPECT_EQ(max_turn->chat_history, std::vector<Message>{Message::user("a")});
  // The prompt is held indirectly; dereferencing it compares message values, not addresses.
  EXPECT_EQ(*max_turn->prompt, Message::user("q"));
  auto cancelled = PromptError::prompt_cancelled({Message::system("s")}, "r");
  EXPECT_EQ(cancelled.get<PromptError::PromptCancelled>()->chat_history.size(), 1u);
}

}  // namespace
}  // namespace quorl::completion
