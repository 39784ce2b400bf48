/*
 * Renders a document as tagged text, with its metadata, if any, in a header line ahead of the
 * body.
 */
#include "completion/request/document.hpp"

#include "json/debug_text.hpp"

namespace quorl::completion::request {

std::string Document::to_string() const {
  std::string body;
  if (metadata.empty()) {
    body = text;
  } else {
    // std::map already orders the keys bytewise.
    std::string entries;
    for (const auto& [key, value] : metadata) {
      // The separator goes before every entry but the first, giving `a: "1" b: "2"`.
      if (!entries.empty()) entries += ' ';
      entries += key + ": " + json::debug_quote(value);
    }
    body = "<metadata " + entries + " />\n" + text;
  }
  return "<file id: " + id + ">\n" + body + "\n</file>\n";
}

}  // namespace quorl::completion::request
