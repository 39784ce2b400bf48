#include "providers/sent_messages.hpp"

namespace quorl::providers {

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
  sent.after.reserve(span.size());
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

}  // namespace quorl::providers
