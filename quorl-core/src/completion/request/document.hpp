#pragma once

#include <map>
#include <string>

namespace quorl::completion::request {

// A context document handed to the model beside the conversation.
struct Document {
  std::string id;
  std::string text;
  std::map<std::string, std::string> metadata;

  // "<file id: ID>\n", the body, then "\n</file>\n"; with metadata the body starts with
  // "<metadata key: \"value\" ... />\n", keys in byte order.
  std::string to_string() const;
  friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace quorl::completion::request
