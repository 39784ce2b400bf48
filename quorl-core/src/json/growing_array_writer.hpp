#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quorl::json {

// Appends json::dump(object) of an object to `out`, except that the value of its member `key`
// is appended by `write_value`, which must write exactly what json::dump writes for it.
void dump_object_into(std::string& out, const Value& object, std::string_view key,
                      const std::function<void(std::string&)>& write_value);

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
