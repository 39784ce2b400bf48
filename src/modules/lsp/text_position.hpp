#pragma once
// Positions in a document as a server counts them, mapped to positions as read_file counts them:
// lines end only at line feeds, and a column is the 1-based count of UTF-16 units from the start
// of that line. Servers count more line ends than that (the protocol's CR and CR LF, and
// tsserver's U+2028 and U+2029 besides), so a diagnostic after such a character would otherwise
// name a line the model cannot find.

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::lsp {

// Which characters end a line for a server.
enum class LineBreaks {
  kLineFeed,  // LF only (gopls)
  kProtocol,  // LF, CR LF and a lone CR, as the protocol counts them
  kUnicode,   // the protocol's, and U+2028 and U+2029 (tsserver)
};

struct TextPosition {
  uint32_t line = 1;    // 1-based
  uint32_t column = 1;  // 1-based, UTF-16 units
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// Maps the positions of one text. Building it costs one pass over the text; a text holding
// no line end other than LF maps every position to itself.
class LinePositions {
 public:
  LinePositions(std::string_view text, LineBreaks breaks);

  // The server's 1-based line and UTF-16 column as read_file counts them. A column past its
  // line's end stops there; a line past the text's last one keeps its distance from that line.
  TextPosition map(uint32_t line, uint32_t column) const;

 private:
  std::string_view text_;
  bool identity_ = true;
  std::vector<size_t> server_line_starts_;  // byte offsets, the first one 0
  std::vector<size_t> server_line_ends_;    // where each line's text ends, before its break
};

}  // namespace korvane::lsp
