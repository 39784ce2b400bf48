#include "modules/agents/chat/think_tag_normalizer.hpp"

#include <utility>

namespace korvane::agents::chat {

namespace {
constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Length of the longest suffix of `buffer` that is a proper prefix of `tag`. Tag prefixes are
// ASCII, so a matching suffix always begins on a character boundary.
std::size_t held_back_length(std::string_view buffer, std::string_view tag) {
  for (std::size_t len = std::min(buffer.size(), tag.size() - 1); len > 0; --len) {
    if (buffer.substr(buffer.size() - len) == tag.substr(0, len)) return len;
  }
  return 0;
}
}  // namespace

StreamTextPiece StreamTextPiece::make_text(std::string text) {
  return StreamTextPiece{Kind::Text, std::move(text), std::nullopt};
}

StreamTextPiece StreamTextPiece::make_reasoning(std::string text, std::optional<std::string> id) {
  return StreamTextPiece{Kind::Reasoning, std::move(text), std::move(id)};
}

void ThinkTagNormalizer::push_reasoning(std::vector<StreamTextPiece>& pieces, std::string text) {
  if (text.empty()) return;
  pieces.push_back(StreamTextPiece::make_reasoning(std::move(text), std::string("think")));
}

void ThinkTagNormalizer::emit(std::vector<StreamTextPiece>& pieces, std::string text) const {
  if (in_think_) {
    push_reasoning(pieces, std::move(text));
  } else if (!text.empty()) {
    pieces.push_back(StreamTextPiece::make_text(std::move(text)));
  }
}

std::vector<StreamTextPiece> ThinkTagNormalizer::drain(bool flush) {
  std::vector<StreamTextPiece> pieces;
  // Consumed bytes are tracked by offset and erased once, so a buffer with many tags is not
  // shifted once per tag.
  std::size_t start = 0;
  for (;;) {
    std::string_view rest = std::string_view(buffer_).substr(start);
    std::string_view tag = in_think_ ? kCloseTag : kOpenTag;
    std::size_t at = rest.find(tag);
    if (at != std::string_view::npos) {
      if (at > 0) emit(pieces, std::string(rest.substr(0, at)));
      start += at + tag.size();
      in_think_ = !in_think_;
      continue;
    }
    if (flush) {
      emit(pieces, std::string(rest));
      start = buffer_.size();
    } else if (!rest.empty()) {
      std::size_t keep = held_back_length(rest, tag);
      if (rest.size() > keep) emit(pieces, std::string(rest.substr(0, rest.size() - keep)));
      start += rest.size() - keep;
    }
    break;
  }
  buffer_.erase(0, start);
  return pieces;
}

}  // namespace korvane::agents::chat
