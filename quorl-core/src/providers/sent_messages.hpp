#pragma once

// What a provider model remembers of the conversations it has sent: for each of the last few
// message logs, the wire text of the messages already sent, element by element, joined by
// commas. A request whose shared history is a longer span of the same log converts and writes
// only the messages it adds; any other history is converted whole. The model may serve several
// threads (sub-agents): each call holds the cache's lock while it writes its body.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/message_log.hpp"
#include "completion/request.hpp"
#include "json/value.hpp"

namespace quorl::providers {

// The wire elements of some messages: their texts joined by commas, how many there are, and
// marks a provider sets while converting (such as "a tool message is among them").
struct WireElements {
  std::string text;
  std::size_t count = 0;
  unsigned marks = 0;

  // Adds one element's text.
  void append(std::string_view element);
  // Appends `more` after these: a comma between them when both have elements.
  void append(const WireElements& more);
};

class SentMessages {
 public:
  // Appends one neutral message's wire elements; fails with the conversion's error.
  using Convert = std::function<tl::expected<void, completion::CompletionError>(
      const completion::Message&, WireElements&)>;
  // Gets the elements of the whole span while the lock is held.
  using Use = std::function<void(const WireElements&)>;

  explicit SentMessages(std::size_t logs = 4) : capacity_(logs) {}

  // Brings the span's wire elements up to date (converting the messages not seen before, in
  // order; a failure is returned and the messages before it are kept) and hands them to `use`.
  tl::expected<void, completion::CompletionError> with_elements(const completion::MessageSpan& span,
                                                                const Convert& convert,
                                                                const Use& use);

 private:
  struct Sent {
    std::uint64_t log_id = 0;
    WireElements elements;
    // After each message: where its elements end in the text, how many there are so far and
    // the marks so far, so a shorter span of the same log can cut back.
    struct Mark {
      std::size_t end = 0;
      std::size_t count = 0;
      unsigned marks = 0;
    };
    std::vector<Mark> after;
  };

  std::size_t capacity_;
  std::mutex mutex_;
  std::list<Sent> sent_;  // most recently used first
};

// Appends the wire elements of each of `messages` in order; stops at the first failure.
tl::expected<void, completion::CompletionError> append_all(
    const std::vector<completion::Message>& messages, const SentMessages::Convert& convert,
    WireElements& out);

// The wire elements of a part every turn's body repeats (the preamble, the tools): kept with
// the neutral value they were written from and written again only for a request whose value,
// or the form asked for, differs.
template <class Key>
class KeptText {
 public:
  using Kept = std::shared_ptr<const WireElements>;

  // The elements of `key` in `form`: the kept ones when both are equal, else those
  // `write(out)` appends, kept from then on unless writing them fails.
  template <class Write>
  tl::expected<Kept, completion::CompletionError> get(const Key& key, unsigned form,
                                                      const Write& write) {
    std::lock_guard lock(mutex_);
    if (!kept_ || kept_->form != form || kept_->key != key) {
      auto fresh = std::make_shared<Entry>(Entry{key, form, {}});
      if (auto written = write(fresh->elements); !written) {
        return tl::unexpected(std::move(written.error()));
      }
      kept_ = std::move(fresh);
    }
    return Kept(kept_, &kept_->elements);
  }

 private:
  struct Entry {
    Key key;
    unsigned form = 0;
    WireElements elements;
  };
  std::mutex mutex_;
  std::shared_ptr<const Entry> kept_;
};

// A member of a body written from wire elements instead of from the body's own value: the
// value there is placeholder(), else the member is written as it is.
struct ArrayMember {
  std::string_view key;
  std::initializer_list<const WireElements*> parts;
};

// Stands for a member that `SentBodies::write` writes from elements. Nothing read from JSON
// text is binary, so a value the additional parameters put in its place is never taken for it.
json::Value placeholder();

// What the copies of one provider model share of the bodies they write: the messages sent, the
// texts of the parts every turn repeats, and how long the rest of the last body was, so the
// next one is sized once.
struct SentBodies {
  SentMessages sent;
  // The request's own messages ahead of the shared history: the agent's preamble is one.
  KeptText<std::vector<completion::Message>> head;
  // The first system block, where a provider writes the system texts apart from the messages.
  KeptText<std::string> system;
  KeptText<std::vector<completion::ToolDefinition>> tools;
  std::atomic<std::size_t> rest_bytes{0};

  // json::dump(body) of an object body, the members of `arrays` that hold placeholder() written
  // as arrays of their parts' elements in order.
  std::string write(const json::Value& body, std::initializer_list<ArrayMember> arrays);
  // `before`, the elements of `parts` in order as one array, then `after`: for a body written
  // by another writer, its array cut out of it.
  std::string join(std::string_view before, std::initializer_list<const WireElements*> parts,
                   std::string_view after);

 private:
  // The text's capacity for arrays of `parts` and the rest of the body around them.
  std::string start(std::size_t array_bytes);
  void finish(const std::string& text, std::size_t array_bytes);
};

}  // namespace quorl::providers
