/*
 * Keeps messages in chunks of fixed capacity behind a shared table, and joins a prefix of them
 * with a request's own messages. Appending fills the last chunk and swaps in a new table only at a
 * chunk boundary; a span holds the table it was given plus a count, which hides later messages in
 * the same chunk. A message list resolves an index across head, span and tail, and comparison and
 * JSON output go through that view.
 */
#include "completion/message_log.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace quorl::completion {

using message_log_detail::Chunk;
using message_log_detail::ChunkTable;
using message_log_detail::kChunkSize;

namespace {
// Ids are never reused, so a provider's memory of one log cannot be mistaken for another's.
std::uint64_t next_log_id() {
  // Starts at 1 because a default-made span has id 0. Relaxed order is enough, since only
  // uniqueness matters.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

MessageLog::MessageLog() : table_(std::make_shared<ChunkTable>()), id_(next_log_id()) {}

// The source keeps no table, but its size of 0 makes its next push_back build one, under a fresh
// id.
MessageLog::MessageLog(MessageLog&& other) noexcept
    : table_(std::move(other.table_)),
      size_(std::exchange(other.size_, 0)),
      id_(std::exchange(other.id_, next_log_id())) {}

MessageLog& MessageLog::operator=(MessageLog&& other) noexcept {
  table_ = std::move(other.table_);
  size_ = std::exchange(other.size_, 0);
  id_ = std::exchange(other.id_, next_log_id());
  return *this;
}

void MessageLog::push_back(Message message) {
  if (size_ % kChunkSize == 0) {
    // A new table, so the spans handed out keep reading the one they were given.
    auto table = std::make_shared<ChunkTable>();
    if (table_) {
      table->reserve(table_->size() + 1);
      *table = *table_;
    }
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kChunkSize);
    table->push_back(std::move(chunk));
    table_ = std::move(table);
  }
  table_->back()->push_back(std::move(message));
  ++size_;
}

MessageSpan MessageLog::prefix(std::size_t count) const {
  return MessageSpan(table_, std::min(count, size_), id_);
}

std::vector<Message> MessageLog::copy_from(std::size_t begin) const {
  std::vector<Message> out;
  if (begin >= size_) return out;
  out.reserve(size_ - begin);
  MessageSpan all = prefix(size_);
  for (std::size_t k = begin; k < size_; ++k) out.push_back(all[k]);
  return out;
}

std::vector<Message> MessageLog::take_from(std::size_t begin) && {
  std::vector<Message> out;
  if (begin < size_) out.reserve(size_ - begin);
  for (std::size_t k = begin; k < size_; ++k) {
    // Message 70 is slot 6 of chunk 2. Both counts matter: a current span holds the table, while
    // an older span holds an earlier table that shares the chunk.
    std::shared_ptr<Chunk>& chunk = (*table_)[k / kChunkSize];
    // Only the log's table holds it: no span can see these messages any more.
    if (chunk.use_count() == 1 && table_.use_count() == 1) {
      out.push_back(std::move((*chunk)[k % kChunkSize]));
    } else {
      out.push_back((*chunk)[k % kChunkSize]);
    }
  }
  *this = MessageLog();
  return out;
}

MessageList::MessageList(OneOrMany<Message> messages) : head_(std::move(messages).into_vec()) {}

// With 2 head and 3 shared messages, index 4 becomes shared[2] and index 5 becomes tail[0]. The
// index must be below len().
const Message& MessageList::operator[](std::size_t index) const {
  if (index < head_.size()) return head_[index];
  index -= head_.size();
  if (index < shared_.size()) return shared_[index];
  return tail_[index - shared_.size()];
}

std::vector<Message> MessageList::into_vec() && {
  std::vector<Message> out;
  out.reserve(len());
  for (auto& message : head_) out.push_back(std::move(message));
  for (std::size_t k = 0; k < shared_.size(); ++k) out.push_back(shared_[k]);
  for (auto& message : tail_) out.push_back(std::move(message));
  return out;
}

bool operator==(const MessageList& a, const MessageList& b) {
  if (a.len() != b.len()) return false;
  for (std::size_t k = 0; k < a.len(); ++k) {
    if (!(a[k] == b[k])) return false;
  }
  return true;
}

json::Result<Value> to_json(const MessageList& list) {
  Value out = Value::array();
  for (const auto& message : list) {
    auto element = to_json(message);
    if (!element) return element;
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace quorl::completion
