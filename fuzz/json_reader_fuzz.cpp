// The strict JSON reader against nlohmann's parser: the same texts accepted and refused, equal
// values, a dump that reads back to the same value and is the text nlohmann's serializer writes,
// and an error position inside the text.
// Known differences, left out of the comparison:
// - nesting deeper than the reader's limit is refused here ("recursion limit exceeded");
// - a number beyond the double range is refused here ("number out of range");
// - nlohmann stops at a NUL byte as the end of its input.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "oracle.hpp"

namespace {

// The byte offset a (line, column) position names, or npos when the text has no such place.
std::size_t offset_of(std::string_view text, quorl::json::Position p) {
  std::size_t line = 1, at = 0;
  while (line < p.line) {
    auto lf = text.find('\n', at);
    if (lf == std::string_view::npos) return std::string_view::npos;
    at = lf + 1;
    ++line;
  }
  auto end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  // The column may stand just past the line's last byte (an error at the end of the line).
  return at + p.column <= end + 1 ? at + p.column : std::string_view::npos;
}

bool known_difference(std::string_view text, const quorl::json::Error& error) {
  return error.message() == "recursion limit exceeded" ||
         error.message() == "number out of range" || text.find('\0') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = quorl::json::parse(text);
  const auto theirs = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  const bool they_accept = !theirs.is_discarded();

  if (!ours) {
    const auto& error = ours.error();
    FUZZ_CHECK(!error.message().empty(), std::string(text));
    FUZZ_CHECK(error.position().has_value(), error.to_string());
    FUZZ_CHECK(error.position()->line >= 1, error.to_string());
    FUZZ_CHECK(offset_of(text, *error.position()) <= text.size(), error.to_string());
    if (!known_difference(text, error)) {
      FUZZ_CHECK(!they_accept, error.to_string() + "\nnlohmann read: " + theirs.dump());
    }
    return 0;
  }

  if (text.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(they_accept, "accepted here, refused by nlohmann: " + quorl::json::dump(*ours));
    FUZZ_CHECK(*ours == theirs, quorl::json::dump(*ours) + "\nnlohmann: " + theirs.dump());
  }

  const std::string dumped = quorl::json::dump(*ours);
  const std::string serialized =
      ours->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  FUZZ_CHECK(dumped == serialized, dumped + "\nnlohmann wrote: " + serialized);
  const auto again = quorl::json::parse(dumped);
  FUZZ_CHECK(again.has_value(), dumped + "\n" + again.error().to_string());
  FUZZ_CHECK(*again == *ours, dumped + "\nread back: " + quorl::json::dump(*again));
  FUZZ_CHECK(quorl::json::dump(*again) == dumped, dumped);
  return 0;
}
