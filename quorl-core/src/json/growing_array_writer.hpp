#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace quorl::json {

// Writes a sequence of object bodies whose array under `key` mostly repeats the last body's,
// as a conversation's requests do: an element that writes the same text as the one at its
// place last time reuses that text, so the writer keeps texts only (a fraction of the values'
// memory) and allocates for new elements only. The text is always json::dump(body). One writer
// may serve several threads.
class GrowingArrayWriter {
 public:
  explicit GrowingArrayWriter(std::string key) : key_(std::move(key)) {}

  std::string dump(const Value& body);

 private:
  std::string key_;
  std::mutex mutex_;
  std::vector<std::string> texts_;  // the last body's array, element by element
};

}  // namespace quorl::json
