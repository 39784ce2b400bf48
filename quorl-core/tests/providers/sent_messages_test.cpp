#include "providers/sent_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorl::providers {
namespace {

using completion::CompletionError;
using completion::Message;
using completion::MessageLog;

// Writes a message as its text; "skip" writes no element, "two" writes two, "bad" fails, "tool"
// sets a mark. Counts the conversions.
struct Converter {
  std::vector<std::string> converted;

  SentMessages::Convert convert() {
    return
        [this](const Message& message, WireElements& out) -> tl::expected<void, CompletionError> {
          std::string text = message.rag_text().value_or("?");
          converted.push_back(text);
          if (text == "bad") return tl::unexpected(CompletionError::request("cannot convert"));
          if (text == "skip") return {};
          if (text == "tool") out.marks |= 1;
          out.append(text);
          if (text == "two") out.append("two'");
          return {};
        };
  }
};

struct Seen {
  std::string text;
  std::size_t count = 0;
  unsigned marks = 0;
};

Seen elements_of(SentMessages& sent, const completion::MessageSpan& span, Converter& converter) {
  Seen seen;
  auto done = sent.with_elements(span, converter.convert(), [&](const WireElements& elements) {
    seen = {elements.text, elements.count, elements.marks};
  });
  EXPECT_TRUE(done) << done.error().to_string();
  return seen;
}

void push(MessageLog& log, std::initializer_list<const char*> texts) {
  for (const char* text : texts) log.push_back(Message::user(text));
}

// Each step's elements are those of its span written afresh; only messages not written for that
// log before are converted.
TEST(SentMessages, ConvertsOnlyTheMessagesALogAddedSinceItsLastRequest) {
  MessageLog a;
  MessageLog b;
  push(a, {"a0", "skip", "two", "tool", "a4", "a5"});
  push(b, {"b0", "b1"});
  struct Step {
    const char* name;
    MessageLog* log;
    std::size_t size;
    const char* text;
    std::size_t count;
    unsigned marks;
    std::vector<std::string> converted;
  };
  const std::vector<Step> steps{
      {"first request", &a, 1, "a0", 1, 0, {"a0"}},
      {"longer span", &a, 4, "a0,two,two',tool", 4, 1, {"skip", "two", "tool"}},
      {"same span again", &a, 4, "a0,two,two',tool", 4, 1, {}},
      {"another log", &b, 2, "b0,b1", 2, 0, {"b0", "b1"}},
      {"back to the first", &a, 5, "a0,two,two',tool,a4", 5, 1, {"a4"}},
      {"an earlier point", &a, 3, "a0,two,two'", 3, 0, {}},
      {"an empty span", &a, 0, "", 0, 0, {}},
      {"on from there", &a, 6, "a0,two,two',tool,a4,a5", 6, 1, {"tool", "a4", "a5"}},
  };
  SentMessages sent;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Converter converter;
    Seen seen = elements_of(sent, step.log->prefix(step.size), converter);
    EXPECT_EQ(seen.text, step.text);
    EXPECT_EQ(seen.count, step.count);
    EXPECT_EQ(seen.marks, step.marks);
    EXPECT_EQ(converter.converted, step.converted);
  }
}

TEST(SentMessages, AFailureKeepsTheMessagesBeforeItAndTriesItAgainNextTime) {
  MessageLog log;
  push(log, {"m0", "bad", "m2"});
  SentMessages sent;
  Converter first;
  bool used = false;
  auto failed =
      sent.with_elements(log.prefix(3), first.convert(), [&](const WireElements&) { used = true; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), CompletionError::request("cannot convert").to_string());
  EXPECT_FALSE(used);
  EXPECT_EQ(first.converted, (std::vector<std::string>{"m0", "bad"}));

  Converter again;
  EXPECT_EQ(elements_of(sent, log.prefix(1), again).text, "m0");
  EXPECT_TRUE(again.converted.empty());
  EXPECT_FALSE(sent.with_elements(log.prefix(3), again.convert(), [](const WireElements&) {}));
  EXPECT_EQ(again.converted, (std::vector<std::string>{"bad"}));
}

// The least recently used log is forgotten when a new one comes beyond the capacity.
TEST(SentMessages, KeepsTheLastFewLogs) {
  std::vector<MessageLog> logs(3);
  for (auto& log : logs) push(log, {"m"});
  SentMessages sent(2);
  Converter converter;
  elements_of(sent, logs[0].prefix(1), converter);
  elements_of(sent, logs[1].prefix(1), converter);
  elements_of(sent, logs[0].prefix(1), converter);  // logs[1] is now the oldest
  elements_of(sent, logs[2].prefix(1), converter);
  EXPECT_EQ(converter.converted.size(), 3u);
  elements_of(sent, logs[0].prefix(1), converter);
  EXPECT_EQ(converter.converted.size(), 3u);
  elements_of(sent, logs[1].prefix(1), converter);
  EXPECT_EQ(converter.converted.size(), 4u);
}

// Threads writing their own conversations through one cache each see their own elements.
TEST(SentMessages, ThreadsSharingItEachSeeTheirOwnConversation) {
  SentMessages sent;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      MessageLog log;
      std::string expected;
      for (int turn = 0; turn < 50; ++turn) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(turn);
        log.push_back(Message::user(text));
        expected += (turn > 0 ? "," : "") + text;
        auto done = sent.with_elements(
            log.prefix(log.size()),
            [](const Message& message, WireElements& out) -> tl::expected<void, CompletionError> {
              out.append(*message.rag_text());
              return {};
            },
            [&](const WireElements& elements) {
              if (elements.text != expected) ++wrong[t];
            });
        if (!done) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A kept text is written again exactly when the key or the form differs from the last one; a
// failed writing is returned and not kept; an old text stays whole for whoever still holds it.
TEST(KeptText, WritesAgainOnlyForAnotherKeyOrForm) {
  KeptText<std::string> kept;
  std::vector<std::string> written;
  auto get = [&](const std::string& key, unsigned form) {
    return kept.get(key, form, [&](WireElements& out) -> tl::expected<void, CompletionError> {
      written.push_back(key + "/" + std::to_string(form));
      if (key == "bad") return tl::unexpected(CompletionError::request("cannot write"));
      out.append("\"" + key + "\"");
      out.append(std::to_string(form));
      return {};
    });
  };
  struct Step {
    const char* key;
    unsigned form;
    std::vector<std::string> written;
  };
  const std::vector<Step> steps{
      {"a", 0, {"a/0"}}, {"a", 0, {}},      {"a", 1, {"a/1"}},     {"a", 1, {}},
      {"b", 1, {"b/1"}}, {"a", 1, {"a/1"}}, {"bad", 1, {"bad/1"}}, {"a", 1, {}},
      {"", 1, {"/1"}},   {"", 1, {}},
  };
  auto held = get("held", 3);
  ASSERT_TRUE(held);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    written.clear();
    auto elements = get(steps[k].key, steps[k].form);
    EXPECT_EQ(written, steps[k].written);
    if (std::string_view(steps[k].key) == "bad") {
      ASSERT_FALSE(elements);
      EXPECT_EQ(elements.error().to_string(), CompletionError::request("cannot write").to_string());
      continue;
    }
    ASSERT_TRUE(elements);
    EXPECT_EQ((*elements)->text,
              "\"" + std::string(steps[k].key) + "\"," + std::to_string(steps[k].form));
    EXPECT_EQ((*elements)->count, 2u);
  }
  EXPECT_EQ((*held)->text, "\"held\",3");
}

// Threads asking for different keys through one kept text each get the elements of their own
// key, also while another thread replaces the text they hold.
TEST(KeptText, ThreadsAskingForOtherKeysEachGetTheirOwn) {
  KeptText<std::string> kept;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int turn = 0; turn < 200; ++turn) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(turn % 3);
        auto elements = kept.get(key, turn % 2, [&](WireElements& out) {
          out.append(key);
          return tl::expected<void, CompletionError>();
        });
        if (!elements || (*elements)->text != key) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A placeholder member is written from its parts, any other value as itself, and the text is
// what the serializer gives for the same body with the arrays in place.
TEST(SentBodies, WritesPlaceholderMembersFromTheirParts) {
  WireElements head;
  head.append(R"({"a":1})");
  WireElements none;
  WireElements tail;
  tail.append("2");
  tail.append(R"("x\"y")");
  json::Value body = json::Value::object();
  body["model"] = "m";
  body["messages"] = placeholder();
  body["tools"] = json::Value::parse(R"([{"kept":"as it is"}])");
  body["system"] = placeholder();
  body["stream"] = true;
  SentBodies bodies;
  const std::string text = bodies.write(
      body, {{"messages", {&head, &none, &tail}}, {"tools", {&tail}}, {"system", {&none}}});
  EXPECT_EQ(text, R"({"model":"m","messages":[{"a":1},2,"x\"y"],"tools":[{"kept":"as it is"}],)"
                  R"("system":[],"stream":true})");
  EXPECT_EQ(json::Value::parse(text)["messages"].size(), 3u);
}

}  // namespace
}  // namespace quorl::providers
