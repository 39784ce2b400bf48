#pragma once

#include <memory>
#include <string_view>
#include <tl/expected.hpp>

#include "json/error.hpp"
#include "json/node.hpp"
#include "json/value.hpp"

namespace quorl::json {

// Parses JSON text strictly, with serde_json's messages and positions ("expected value at line
// 1 column 1", "trailing characters at line 1 column 9", "EOF while parsing an object ...").
// A key given twice keeps its first position and its last value.
tl::expected<Value, Error> parse(std::string_view text);

// A parsed text that remembers where each value stood, for readers that report positions.
// The text must outlive the document.
class Document {
 public:
  static tl::expected<Document, Error> parse(std::string_view text);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const;
  // Takes the parsed value out; root() must not be used afterwards.
  Value take_value() &&;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::json
