/*
 * Builds completion clients from provider settings rows with build_completion_client and checks
 * which arm of the ProviderCompletionClient variant comes out. The first three tests stay in
 * memory: they compare the arm, base URL, default headers or error text. The later ones hand the
 * built client to its completion model and stream a request, with a loopback server recording what
 * arrives. Rows come from row(), and chat_client and headers_of unpack the result so that arms of
 * different types can be checked alike.
 */
#include "modules/settings/providers/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "completion/request.hpp"
#include "mock_generate_content.hpp"
#include "mock_provider.hpp"
#include "modules/settings/providers/chatgpt_http_client.hpp"
#include "neutral_request.hpp"
#include "providers/anthropic/completion/model.hpp"
#include "providers/gemini/completion/model.hpp"
#include "providers/openai/completion/model.hpp"
#include "providers/openai/responses_api/model.hpp"

namespace korvane::settings::providers {
namespace {

namespace http = quorl::http_client;
using ChatClient = quorl::providers::openai::CompletionsClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Id and name are the same for each row, so the type, the custom flag, the key and the base URL
// are what separate the cases.
Provider row(const char* type, bool is_custom, std::string key, std::string base_url) {
  Provider p;
  p.id = "p1";
  p.type = type;
  p.name = "Row";
  p.api_key = std::move(key);
  p.base_url = std::move(base_url);
  p.is_custom = is_custom;
  return p;
}

// The chat-completions client of a chat arm; the test fails on another arm.
const ChatClient& chat_client(const ProviderCompletionClient& client) {
  // The result refers into the variant passed in, so the caller must keep that variant alive while
  // using it. The lambda spells out its reference return type because plain deduction would return
  // a copy.
  return std::visit(
      [](const auto& arm) -> const ChatClient& {
        // The arms hold clients of different types. With a plain if, the return below would have
        // to compile for each of them, and a client of another type cannot bind to this reference.
        if constexpr (std::is_same_v<std::decay_t<decltype(arm.client)>, ChatClient>) {
          return arm.client;
        } else {
          ADD_FAILURE() << "not a chat-completions client";
          // Static, because the function returns a reference and a local client would be gone by
          // then. The failure recorded above does not stop the test, so a usable object is still
          // needed here.
          static const ChatClient none =
              *quorl::providers::openai::CompletionsClientBuilder(http::BearerAuth("")).build();
          return none;
        }
      },
      client);
}

// Keeps the order in which entries() yields the headers. Comparisons against the result therefore
// check order as well as content, and an extra header fails them too.
template <class C>
Headers headers_of(const C& client) {
  Headers out;
  for (const auto& [name, value] : client.headers().entries()) out.emplace_back(name, value);
  return out;
}

TEST(CompletionClientTest, ChoosesKindBaseUrlAndHeadersFromTheRow) {
  struct Case {
    Provider provider;
    const char* model;
    bool agent_initiated;
    std::size_t
        arm;  // index in ProviderCompletionClient: 2 OpenAi, 3 OpenAiNoAuth, 4 GithubCopilot
    Headers headers;
  };
  const std::string url = "https://api.example/v1";
  // Blank keys show where the custom flag matters. The non-custom row keeps its two spaces and
  // sends "Bearer" followed by three, while the custom row with a space, a tab and an ideographic
  // space counts as keyless and moves to arm 3 with an empty token. Type and model names match by
  // exact case: "Anthropic" and "MINIMAX-M2.7" end up on the plain chat arm.
  const Case cases[] = {
      {row("moonshotai", false, "sk-1", url),
       "kimi-k2.6",
       false,
       2,
       {{"authorization", "Bearer sk-1"}}},
      {row("openai", false, "  ", url), "gpt-4.1", false, 2, {{"authorization", "Bearer   "}}},
      {row("openai", true, " \t\xe3\x80\x80", url),
       "gpt-4.1",
       false,
       3,
       {{"authorization", "Bearer "}}},
      {row("openai", true, "sk-2", url), "gpt-4.1", false, 2, {{"authorization", "Bearer sk-2"}}},
      {row("ollama", false, "ignored", url), "qwen3", false, 3, {{"authorization", "Bearer "}}},
      {row("lmstudio", true, "ignored", url), "qwen3", false, 3, {{"authorization", "Bearer "}}},
      {row("opencode-go", false, "k", url),
       "MINIMAX-M2.7",
       false,
       2,
       {{"authorization", "Bearer k"}}},
      {row("Anthropic", false, "k", ""), "claude", false, 2, {{"authorization", "Bearer k"}}},
      {row("github-copilot", false, "ghu_x", url),
       "gpt-4.1",
       false,
       4,
       {{"authorization", "Bearer ghu_x"},
        {"openai-intent", "conversation-edits"},
        {"user-agent", "KorvaneOS/0.6.0"},
        {"x-initiator", "user"}}},
      {row("github-copilot", false, "ghu_x\xc3\xa9", url),
       "gpt-4.1",
       true,
       4,
       {{"authorization", "Bearer ghu_x\xc3\xa9"},
        {"openai-intent", "conversation-edits"},
        {"user-agent", "KorvaneOS/0.6.0"},
        {"x-initiator", "agent"}}},
  };
  for (const auto& c : cases) {
    // Several rows share a type, so the custom flag is added to tell them apart in failure output.
    const std::string label = c.provider.type + " custom=" + std::to_string(c.provider.is_custom);
    auto client = build_completion_client(c.provider, c.model, c.agent_initiated);
    // Stops the test on an error, since the checks below dereference the client.
    ASSERT_TRUE(client) << label << ": " << client.error();
    EXPECT_EQ(client->index(), c.arm) << label;
    EXPECT_EQ(chat_client(*client).base_url(), c.provider.base_url) << label;
    EXPECT_EQ(headers_of(chat_client(*client)), c.headers) << label;
  }
}

TEST(CompletionClientTest, RefusalsNeverShowTheKey) {
  struct Case {
    Provider provider;
    const char* model;
    std::string error;
  };
  // Each key contains the word "secret" plus a control character that a header value may not hold.
  // The Copilot rows yield the bare parse message, the others the same message behind a "legal
  // range" prefix.
  const Case cases[] = {
      {row("github-copilot", false, "ghu_secret\n", ""), "gpt-4.1", "failed to parse header value"},
      {row("github-copilot", false, "ghu_secret\x7f", ""), "gpt-4.1",
       "failed to parse header value"},
      {row("moonshotai", false, "sk-secret\r\n", ""), "kimi-k2.6",
       "Header value outside of legal range: failed to parse header value"},
      {row("anthropic", false, "sk-secret\n", ""), "claude",
       "Header value outside of legal range: failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto client = build_completion_client(c.provider, c.model, false);
    ASSERT_FALSE(client) << c.provider.type;
    EXPECT_EQ(client.error(), c.error);
    // Holds apart from the exact text above: if the expected messages are ever reworded, a key
    // that leaks into them still fails here.
    EXPECT_EQ(client.error().find("secret"), std::string::npos);
  }
  // A tab and bytes above 0x7F are legal in the Copilot key.
  EXPECT_TRUE(build_completion_client(row("github-copilot", false, "a\tb", ""), "m", false));
}

// The Anthropic kind serves "anthropic", "minimax" and two MiniMax models of "opencode-go": the
// key as "x-api-key" after the version header, the base URL without its API path.
TEST(CompletionClientTest, AnthropicKindForItsProviderTypes) {
  namespace anthropic = quorl::providers::anthropic;
  struct Case {
    Provider provider;
    const char* model;
    const char* base_url;
  };
  // The base URL loses its API path: "/v1/" goes from the Anthropic row, "/v1/messages" goes as a
  // whole from the opencode-go row, and for minimax "/v1" is replaced by "/anthropic". The last
  // row shows that an empty key and an empty URL still build a client.
  const Case cases[] = {
      {row("anthropic", false, "sk-ant", "https://api.anthropic.com/v1/"), "claude-sonnet-4-5",
       "https://api.anthropic.com"},
      {row("minimax", false, "mm-key", "https://api.minimax.io/v1"), "MiniMax-M2",
       "https://api.minimax.io/anthropic"},
      {row("opencode-go", false, "oc", "https://opencode.ai/zen/go/v1/messages"), "minimax-m2.7",
       "https://opencode.ai/zen/go"},
      {row("opencode-go", true, "", ""), "minimax-m2.5", ""},
  };
  for (const auto& c : cases) {
    auto client = build_completion_client(c.provider, c.model, false);
    ASSERT_TRUE(client) << c.provider.type << ": " << client.error();
    // get_if takes a pointer to the variant inside the result and gives null for another arm,
    // which the assertion below turns into a readable failure.
    const auto* arm = std::get_if<client_kind::Anthropic>(&*client);
    ASSERT_NE(arm, nullptr) << c.provider.type;
    EXPECT_EQ(arm->client.base_url(), c.base_url) << c.provider.type;
    EXPECT_EQ(headers_of(arm->client),
              (Headers{{"anthropic-version", "2023-06-01"}, {"x-api-key", c.provider.api_key}}))
        << c.provider.type;
    // Its model takes the default output-token limit of the name.
    auto model = anthropic::completion::GenericCompletionModel::make(arm->client, c.model);
    // Compared with the lookup function rather than with a number, so a changed limit for a model
    // needs no edit here.
    EXPECT_EQ(model->settings().default_max_tokens,
              anthropic::default_max_tokens_for_model(c.model));
  }
}

// What actually goes on the wire: a factory-built client streams through the chat model against
// a loopback server, and only the keyed row sends credentials.
TEST(CompletionClientTest, FactoryClientsStreamThroughTheChatModel) {
  namespace neutral = quorl::completion;
  // Two server-sent events, each ended by a blank line: one delta with the text "ok", then the
  // marker that closes the stream.
  const std::string events =
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n";
  // One scripted reply for each provider in the loop below. The server has to exist before the
  // rows, whose base URLs contain its address.
  test_support::MockProviderServer server({test_support::MockResponse::event_stream({events}),
                                           test_support::MockResponse::event_stream({events})});

  // The order matters: the checks on sent[0] and sent[1] at the end rely on lmstudio going first
  // and moonshotai second.
  for (const Provider& provider :
       {row("lmstudio", false, "sk-local", server.base_url() + "/v1"),
        row("moonshotai", false, "sk-remote", server.base_url() + "/v1")}) {
    auto client = build_completion_client(provider, "m", false);
    ASSERT_TRUE(client) << client.error();
    auto model = quorl::providers::openai::completion::GenericCompletionModel::make(
        chat_client(*client), "m");
    auto response = model->stream(test_support::user_request("hi"));
    ASSERT_TRUE(response) << response.error().to_string();
    std::string text;
    // Two layers: an empty outer value ends the stream, while an item that holds an error is a
    // failure in the middle of it.
    while (auto item = response->next()) {
      ASSERT_TRUE(*item) << provider.type << ": " << item->error().to_string();
      // Items other than text are passed over, so only the assistant's words are joined.
      if (auto* t =
              std::get_if<quorl::streaming::StreamedAssistantContent::Text>(&(*item)->value)) {
        text += t->text;
      }
    }
    EXPECT_EQ(text, "ok") << provider.type;
  }
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("accept"), "text/event-stream");
  }
  // The keyless client has "Bearer " with an empty token among its default headers, as the table
  // test shows, yet no authorization header reaches the server. The key "sk-local" in the row is
  // dropped as well.
  EXPECT_FALSE(sent[0].header("authorization").has_value());
  EXPECT_EQ(sent[1].header("authorization"), "Bearer sk-remote");
}

// The ChatGPT arm: a Responses client whose HTTP client signs with the provider's OAuth session.
// Without an OAuth store every request fails before it leaves the process.
TEST(CompletionClientTest, ChatGptArmSendsThroughTheChatGptHttpClient) {
  // No reply is scripted. The server is there to give a real address and to count connections.
  test_support::MockProviderServer server;
  Provider provider = row("chatgpt", false, "sk-ignored", server.base_url() + "/codex/");
  // Differs from the id that row() sets, so the check on provider_id() proves that the id was
  // taken from this provider.
  provider.id = "prov-7";
  auto client = build_completion_client(provider, "gpt-5", false);
  ASSERT_TRUE(client) << client.error();
  const auto* arm = std::get_if<client_kind::ChatGpt>(&*client);
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->client.base_url(), provider.base_url);
  // The row's key is not used on this arm: "sk-ignored" is absent and the token is empty.
  EXPECT_EQ(headers_of(arm->client), (Headers{{"authorization", "Bearer "}}));
  // The client exposes its HTTP client through a base type. The cast gives null if the factory
  // plugged in another implementation.
  const auto* http = dynamic_cast<const ChatGptHttpClient*>(arm->client.http_client().get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->provider_id(), "prov-7");
  EXPECT_EQ(http->base_url(), provider.base_url);

  auto model = quorl::providers::openai::responses_api::GenericResponsesCompletionModel::make(
      arm->client, "gpt-5");
  auto response = model->stream(test_support::user_request("hi"));
  // Opening the stream succeeds even though nothing can be sent. The failure arrives later as a
  // stream item, which is why the loop collects errors instead of asserting on each item.
  ASSERT_TRUE(response) << response.error().to_string();
  std::vector<std::string> errors;
  while (auto item = response->next()) {
    if (!*item) errors.push_back(item->error().to_string());
  }
  // Comparing the whole vector also proves that the error is reported once and that the stream
  // then ends.
  EXPECT_EQ(errors, std::vector<std::string>{
                        "ProviderError: Http client error: ChatGPT OAuth store is not configured"});
  EXPECT_EQ(server.connection_count(), 0u);
}

// The Gemini arm keeps the row's key in the client's extension: no default header carries it,
// and the request URL's query does, percent-encoded.
TEST(CompletionClientTest, GeminiArmSendsTheKeyInTheQueryOnly) {
  namespace gc = test_support::generate_content;
  // A single chunk with the text "ok" and the finish reason STOP is enough for the stream to end
  // normally.
  test_support::MockProviderServer server({gc::stream({gc::chunk({gc::text("ok")}, "STOP")})});
  // The key has a space and a plus sign because both change under percent-encoding, to %20 and
  // %2B. A key put into the URL unencoded would not match the expected target below.
  auto client = build_completion_client(row("gemini", false, "AIza k+1", server.base_url()),
                                        "gemini-2.5-pro", false);
  ASSERT_TRUE(client) << client.error();
  const auto* gemini = std::get_if<client_kind::Gemini>(&*client);
  ASSERT_NE(gemini, nullptr) << client->index();
  EXPECT_EQ(gemini->client.base_url(), server.base_url());
  EXPECT_TRUE(gemini->client.headers().empty());
  // The extension holds the key as entered; encoding happens when the request URL is built.
  EXPECT_EQ(gemini->client.ext().api_key, "AIza k+1");

  auto model =
      quorl::providers::gemini::completion::CompletionModel::make(gemini->client, "gemini-2.5-pro");
  auto response = model->stream(test_support::user_request("hi"));
  ASSERT_TRUE(response) << response.error().to_string();
  while (auto item = response->next()) ASSERT_TRUE(*item) << item->error().to_string();
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The base URL is the bare server address, so the "/v1beta/models/" path is added on the way
  // from the model to the wire.
  EXPECT_EQ(sent[0].target,
            "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse&key=AIza%20k%2B1");
  EXPECT_FALSE(sent[0].header("authorization").has_value());
  EXPECT_FALSE(sent[0].header("x-goog-api-key").has_value());
}

}  // namespace
}  // namespace korvane::settings::providers
