#pragma once

// Splits assistant text in which a model writes its reasoning inline between "<think>" and
// "</think>" into text and reasoning pieces, across arbitrary chunk boundaries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::agents::chat {

// One piece of assistant output made from a text delta. `id` is only meaningful for reasoning
// pieces (the normalizer always sets "think").
struct StreamTextPiece {
  enum class Kind { Text, Reasoning };
  Kind kind = Kind::Text;
  std::string text;
  std::optional<std::string> id;

  static StreamTextPiece make_text(std::string text);
  static StreamTextPiece make_reasoning(std::string text, std::optional<std::string> id);
  bool operator==(const StreamTextPiece&) const = default;
};

class ThinkTagNormalizer {
 public:
  void append(std::string_view delta) { buffer_.append(delta); }

  // Classifies as much of the buffer as can be. Without `flush`, a suffix that may still become
  // a tag is held back; with it, everything left becomes a piece of the current kind.
  std::vector<StreamTextPiece> drain(bool flush);

  // Appends a reasoning piece with id "think" unless `text` is empty.
  static void push_reasoning(std::vector<StreamTextPiece>& pieces, std::string text);

  bool in_think() const { return in_think_; }
  const std::string& buffer() const { return buffer_; }

 private:
  void emit(std::vector<StreamTextPiece>& pieces, std::string text) const;

  std::string buffer_;
  bool in_think_ = false;
};

}  // namespace korvane::agents::chat
