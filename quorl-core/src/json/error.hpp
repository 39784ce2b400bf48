#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorl::json {

// Where a reading error was detected, counted the way serde_json counts: line from 1, column
// as the number of bytes already consumed on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failure to parse JSON text or to read a record from it. `to_string()` gives the familiar
// serde_json wording, e.g. "missing field `name` at line 1 column 2"; values read from an
// in-memory tree carry no position and the text then ends with the message itself.
class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  std::string to_string() const;
  // The debug form log lines carry: Error("message", line: L, column: C); 0 and 0 without a
  // position.
  std::string debug() const;

 private:
  std::string message_;
  std::optional<Position> position_;
};

}  // namespace quorl::json
