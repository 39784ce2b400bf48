/*
 * Keeps JSON values as text and rebuilds them on demand. Building from a value dumps it and parses
 * the result back to choose between text and tree; `from_text` skips that check, because `get`
 * gives every stored text a meaning through `normalize_tool_result_output`, on each read.
 */
#include "modules/agents/chat/turn_part.hpp"

#include "json/dump.hpp"
#include "json/parse.hpp"

namespace korvane::agents::chat {

nlohmann::ordered_json normalize_tool_result_output(std::string_view text) {
  auto parsed = quorl::json::parse(text);
  if (!parsed) return nlohmann::ordered_json(std::string(text));
  return std::move(*parsed);
}

SharedJson::SharedJson(Tree tree) {
  if (tree.value.is_null()) return;
  std::string text = quorl::json::dump(tree.value);
  // Kept as text only when the text reads back as this very value.
  auto back = quorl::json::parse(text);
  if (back && *back == tree.value) {
    stored_ = std::make_shared<const Stored>(Stored{std::move(text), std::nullopt});
  } else {
    stored_ = std::make_shared<const Stored>(Stored{{}, std::move(tree.value)});
  }
}

SharedJson SharedJson::from_text(std::string text) {
  SharedJson out;
  out.stored_ = std::make_shared<const Stored>(Stored{std::move(text), std::nullopt});
  return out;
}

nlohmann::ordered_json SharedJson::get() const {
  if (!stored_) return nullptr;
  if (stored_->tree) return *stored_->tree;
  return normalize_tool_result_output(stored_->text);
}

bool operator==(const SharedJson& a, const SharedJson& b) {
  if (a.stored_ == b.stored_) return true;
  // A stored tree leaves `text` empty, so without the tree checks two different trees would match
  // here. Unequal texts still go on to the parsed comparison: `{"a":1}` and `{ "a": 1 }` are equal
  // values.
  if (a.stored_ && b.stored_ && !a.stored_->tree && !b.stored_->tree &&
      a.stored_->text == b.stored_->text) {
    return true;
  }
  return a.get() == b.get();
}

std::string_view reasoning_format_name(ReasoningFormat format) {
  switch (format) {
    case ReasoningFormat::Encrypted:
      return "encrypted";
    case ReasoningFormat::Redacted:
      return "redacted";
    case ReasoningFormat::Text:
      break;
  }
  return "text";
}

}  // namespace korvane::agents::chat
