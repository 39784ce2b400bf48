#include "providers/sent_messages.hpp"

#include <algorithm>
#include <bit>

#include "json/dump.hpp"
#include "json/string_text.hpp"

namespace quorl::providers {

namespace {
// Sizes in steps of an eighth of a power of two, so the bodies of successive turns mostly ask
// for the same size and reuse the block the last one freed.
std::size_t body_capacity(std::size_t bytes) {
  if (bytes < 4096) return bytes;
  const std::size_t step = std::bit_floor(bytes) / 8;
  return (bytes + step - 1) / step * step;
}

std::size_t bytes_of(std::initializer_list<const WireElements*> parts) {
  std::size_t bytes = 2;
  for (const WireElements* part : parts) bytes += part->text.size() + 1;
  return bytes;
}

void append_array(std::string& out, std::initializer_list<const WireElements*> parts) {
  out += '[';
  bool first = true;
  for (const WireElements* part : parts) {
    if (part->count == 0) continue;
    if (!first) out += ',';
    out += part->text;
    first = false;
  }
  out += ']';
}
}  // namespace

void WireElements::append(std::string_view element) {
  if (count > 0) text += ',';
  text += element;
  ++count;
}

void WireElements::append(const WireElements& more) {
  marks |= more.marks;
  if (more.count == 0) return;
  if (count > 0) text += ',';
  text += more.text;
  count += more.count;
}

tl::expected<void, completion::CompletionError> append_all(
    const std::vector<completion::Message>& messages, const SentMessages::Convert& convert,
    WireElements& out) {
  for (const auto& message : messages) {
    if (auto done = convert(message, out); !done) return done;
  }
  return {};
}

tl::expected<void, completion::CompletionError> SentMessages::with_elements(
    const completion::MessageSpan& span, const Convert& convert, const Use& use) {
  if (span.empty()) {
    use(WireElements{});
    return {};
  }
  std::lock_guard lock(mutex_);
  auto found = sent_.begin();
  while (found != sent_.end() && found->log_id != span.log_id()) ++found;
  if (found == sent_.end()) {
    if (sent_.size() >= capacity_) sent_.pop_back();
    sent_.push_front(Sent{span.log_id(), {}, {}});
  } else if (found != sent_.begin()) {
    sent_.splice(sent_.begin(), sent_, found);
  }
  Sent& sent = sent_.front();

  if (span.size() < sent.after.size()) {
    // An earlier point of the same conversation: its messages are the first ones here.
    const Sent::Mark mark = span.size() == 0 ? Sent::Mark{} : sent.after[span.size() - 1];
    sent.elements.text.resize(mark.end);
    sent.elements.count = mark.count;
    sent.elements.marks = mark.marks;
    sent.after.resize(span.size());
  }
  // No reserve to the span's size: the span grows by a message or two a turn, and an exact
  // reserve would move the marks to a new block every turn, leaving the old one as a hole.
  for (std::size_t k = sent.after.size(); k < span.size(); ++k) {
    WireElements added;
    if (auto converted = convert(span[k], added); !converted) {
      return tl::unexpected(std::move(converted.error()));
    }
    sent.elements.append(added);
    sent.after.push_back({sent.elements.text.size(), sent.elements.count, sent.elements.marks});
  }
  use(sent.elements);
  return {};
}

json::Value placeholder() { return json::Value::binary({}); }

std::string SentBodies::start(std::size_t array_bytes) {
  std::string text;
  text.reserve(body_capacity(array_bytes + rest_bytes.load()));
  return text;
}

void SentBodies::finish(const std::string& text, std::size_t array_bytes) {
  rest_bytes.store(text.size() - std::min(text.size(), array_bytes));
}

std::string SentBodies::write(const json::Value& body, std::initializer_list<ArrayMember> arrays) {
  std::size_t array_bytes = 0;
  for (const ArrayMember& array : arrays) array_bytes += bytes_of(array.parts);
  std::string text = start(array_bytes);
  text += '{';
  for (auto member = body.begin(); member != body.end(); ++member) {
    if (member != body.begin()) text += ',';
    json::append_quoted(text, member.key());
    text += ':';
    const ArrayMember* written = nullptr;
    if (member->is_binary()) {
      for (const ArrayMember& array : arrays) {
        if (array.key == member.key()) written = &array;
      }
    }
    if (written != nullptr) {
      append_array(text, written->parts);
    } else {
      json::dump_into(text, *member);
    }
  }
  text += '}';
  finish(text, array_bytes);
  return text;
}

std::string SentBodies::join(std::string_view before,
                             std::initializer_list<const WireElements*> parts,
                             std::string_view after) {
  const std::size_t array_bytes = bytes_of(parts);
  std::string text = start(array_bytes);
  text += before;
  append_array(text, parts);
  text += after;
  finish(text, array_bytes);
  return text;
}

}  // namespace quorl::providers
