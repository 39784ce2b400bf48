#pragma once

// The conversation as an append-only log whose prefixes are handed out by reference, and the
// message list of one request built from such a prefix. A turn's request then refers to the
// messages already sent instead of copying them, and a provider can tell a request that only
// adds messages to the last one by the log it comes from and how far it reaches.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "completion/message.hpp"
#include "completion/one_or_many.hpp"

namespace quorl::completion {

namespace message_log_detail {
// Messages live in chunks whose storage is reserved once, so appending never moves a message a
// view can see; the chunk table is replaced (not changed) when a chunk is added.
using Chunk = std::vector<Message>;
using ChunkTable = std::vector<std::shared_ptr<Chunk>>;
inline constexpr std::size_t kChunkSize = 32;
}  // namespace message_log_detail

// The first `size()` messages of one MessageLog, shared with it. They never change: the log
// only appends after them. Empty when default-made.
class MessageSpan {
 public:
  MessageSpan() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Message& operator[](std::size_t index) const {
    return (
        *(*table_)[index / message_log_detail::kChunkSize])[index % message_log_detail::kChunkSize];
  }
  // Which log the messages come from: equal ids and sizes mean the same messages, and a span of
  // the same log that is longer holds this one's messages first.
  std::uint64_t log_id() const { return log_id_; }

 private:
  friend class MessageLog;
  MessageSpan(std::shared_ptr<const message_log_detail::ChunkTable> table, std::size_t size,
              std::uint64_t log_id)
      : table_(std::move(table)), size_(size), log_id_(log_id) {}

  std::shared_ptr<const message_log_detail::ChunkTable> table_;
  std::size_t size_ = 0;
  std::uint64_t log_id_ = 0;
};

// Messages appended one after another and never changed afterwards. Spans of it stay valid
// after the log is moved or dropped. Appending is for one thread; spans may be read anywhere.
class MessageLog {
 public:
  MessageLog();
  MessageLog(MessageLog&& other) noexcept;
  MessageLog& operator=(MessageLog&& other) noexcept;
  // Two logs appending into the same chunks would change each other's spans.
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  void push_back(Message message);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Message& back() const { return prefix(size_)[size_ - 1]; }

  // The first `count` messages (at most all of them).
  MessageSpan prefix(std::size_t count) const;
  // Copies of the messages from `begin` on.
  std::vector<Message> copy_from(std::size_t begin) const;
  // The messages from `begin` on, moved out where no span shares their chunk and copied where
  // one does; the log is left empty.
  std::vector<Message> take_from(std::size_t begin) &&;

 private:
  std::shared_ptr<message_log_detail::ChunkTable> table_;
  std::size_t size_ = 0;
  std::uint64_t id_ = 0;
};

// The messages of one request: its own messages ahead of a shared span of the conversation,
// the span, then its own messages after it. Read-only; copies share the span.
class MessageList {
 public:
  MessageList() = default;
  // All of them the request's own (implicit: a list of messages is a MessageList).
  MessageList(OneOrMany<Message> messages);  // NOLINT(google-explicit-constructor)
  MessageList(std::vector<Message> head, MessageSpan shared, std::vector<Message> tail)
      : head_(std::move(head)), shared_(std::move(shared)), tail_(std::move(tail)) {}

  std::size_t len() const { return head_.size() + shared_.size() + tail_.size(); }
  bool empty() const { return len() == 0; }
  const Message& operator[](std::size_t index) const;
  const Message& first() const { return (*this)[0]; }

  const std::vector<Message>& head() const { return head_; }
  const MessageSpan& shared() const { return shared_; }
  const std::vector<Message>& tail() const { return tail_; }

  // The messages in order: the request's own moved, the shared span copied.
  std::vector<Message> into_vec() &&;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using reference = const Message&;
    using pointer = const Message*;

    const_iterator() = default;
    const_iterator(const MessageList* list, std::size_t index) : list_(list), index_(index) {}
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }

   private:
    const MessageList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len()); }

  // Equal when they hold equal messages in the same order, however they are split.
  friend bool operator==(const MessageList& a, const MessageList& b);

 private:
  std::vector<Message> head_;
  MessageSpan shared_;
  std::vector<Message> tail_;
};

// The messages as one array, the form a OneOrMany of them has.
json::Result<Value> to_json(const MessageList& list);

}  // namespace quorl::completion
