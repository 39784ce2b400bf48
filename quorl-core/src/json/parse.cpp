/*
 * Parses JSON by recursive descent, building the value and a matching tree of byte offsets in one
 * pass. Document::parse runs the parser over a heap-held Impl. A syntax error at any depth is
 * thrown as a Failure and caught there, so callers receive it as an error result. A repeated key
 * overwrites the value in the object, while the earlier value moves to the offset tree, where
 * Node::members can still show it. The free parse function keeps the value and drops the offsets.
 */
#include "json/parse.hpp"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/source_map.hpp"
#include "text/utf8.hpp"

namespace quorl::json {

// Nodes from root() point at value and source, so these live on the heap and keep their addresses
// when the Document moves. The text is only a view and belongs to the caller.
struct Document::Impl {
  std::string_view text;
  Value value;
  detail::SourceNode source;
};

namespace {

// Bounds the recursion of value through array and object: 128 nested containers pass and the 129th
// fails.
constexpr int kMaxDepth = 128;

struct Failure {
  Error error;
};

// The offset is a number of consumed bytes, so columns count bytes, not characters. In "ab\ncd",
// offset 4 has passed the newline and the c, giving the second line and column 1.
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  void document(Value& out, detail::SourceNode& node) {
    value(out, node);
    skip_ws();
    if (i_ < s_.size()) peek_fail("trailing characters");
  }

 private:
  [[noreturn]] void fail_at(std::size_t offset, const char* message) {
    throw Failure{Error(message, position_of(s_, offset))};
  }
  // Errors about what was already consumed sit at the consumed end; errors about the next
  // byte sit on that byte, as serde_json places them.
  [[noreturn]] void fail(const char* message) { fail_at(i_, message); }
  // Adding one counts the next byte as read, so a bad first byte is reported at column 1. At the
  // end of the text the clamp gives the same offset as fail.
  [[noreturn]] void peek_fail(const char* message) {
    fail_at(std::min(s_.size(), i_ + 1), message);
  }

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // Whitespace is skipped before start is taken and left unread after end, so the range covers the
  // value alone: for "  [1] " it is 2 to 5.
  void value(Value& out, detail::SourceNode& node) {
    skip_ws();
    if (eof()) peek_fail("EOF while parsing a value");
    node.start = i_;
    switch (peek()) {
      case 'n':
        ident("null");
        out = nullptr;
        break;
      case 't':
        ident("true");
        out = true;
        break;
      case 'f':
        ident("false");
        out = false;
        break;
      case '"': {
        std::string text;
        string(text);
        out = std::move(text);
        break;
      }
      case '[':
        array(out, node);
        break;
      case '{':
        object(out, node);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number(out);
        } else {
          peek_fail("expected value");
        }
    }
    node.end = i_;
  }

  // The caller has already matched the first letter. A wrong byte is consumed before it is
  // compared, so "nul1" fails at offset 4. What follows the word is left to the caller: "nulls"
  // passes here and fails on the s.
  void ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) fail("EOF while parsing a value");
      char c = s_[i_++];
      if (c != word[k]) fail("expected ident");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar by hand, so the C conversions below see only well-formed text. Then the
  // spelling picks the type: 5 is stored unsigned, -5 signed, and 5.0 or 5e0 as a double.
  void number(Value& out) {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
      if (eof()) fail("EOF while parsing a value");
    }
    char first = s_[i_++];
    // A leading zero ends the integer part: 01 fails on the 1, while 0.5 and 0e1 go on.
    if (first == '0') {
      if (!eof() && digit(peek())) peek_fail("invalid number");
    } else if (digit(first)) {
      while (!eof() && digit(peek())) ++i_;
    } else {
      fail("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (eof()) peek_fail("EOF while parsing a value");
      if (!digit(peek())) peek_fail("invalid number");
      while (!eof() && digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) fail("EOF while parsing a value");
      if (!digit(s_[i_++])) fail("invalid number");
      while (!eof() && digit(peek())) ++i_;
    }
    // The conversions need a terminating null, which a view into the text does not have, hence the
    // copy.
    std::string lexeme(s_.substr(start, i_ - start));
    if (!is_float) {
      // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
      // would look like a failure. 18446744073709551615 still fits; one more sets errno and falls
      // through to the double.
      errno = 0;
      char* end = nullptr;
      if (negative) {
        long long v = std::strtoll(lexeme.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::int64_t>(v);
          return;
        }
      } else {
        unsigned long long v = std::strtoull(lexeme.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::uint64_t>(v);
          return;
        }
      }
      // Integers beyond 64 bits are read as floating point, as serde_json does.
    }
    double d = std::strtod(lexeme.c_str(), nullptr);
    // 1e400 overflows to infinity and is refused. A number too small for a double is kept as
    // whatever strtod rounds it to.
    if (std::isinf(d)) fail("number out of range");
    out = d;
  }

  unsigned hex4() {
    // With fewer than four bytes left, the cursor jumps to the end so that the error sits there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return v;
  }

  // Checks one multi-byte UTF-8 sequence starting at i_ and copies it.
  void utf8(std::string& out) {
    auto b0 = static_cast<unsigned char>(s_[i_]);
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF. They get
    // length 0, as does a continuation byte with no lead.
    std::size_t len = b0 >= 0xC2 && b0 <= 0xDF   ? 2
                      : b0 >= 0xE0 && b0 <= 0xEF ? 3
                      : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                 : 0;
    if (len == 0 || s_.size() - i_ < len) {
      ++i_;
      fail("invalid unicode code point");
    }
    unsigned cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) {
        i_ += k;
        fail("invalid unicode code point");
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs this length. E0 80 80 has a valid shape but decodes to 0,
    // below 0x800, and is refused as overlong.
    unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      i_ += len;
      fail("invalid unicode code point");
    }
    out.append(s_.substr(i_, len));
    i_ += len;
  }

  // Must be entered on the opening quote and leaves the cursor after the closing one. Decoded text
  // is appended to out.
  void string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (eof()) fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) fail("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (eof()) fail("EOF while parsing a string");
                fail("unexpected end of hex escape");
              }
              i_ += 2;
              unsigned low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
              // Joins the two 10-bit halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            quorl::text::append_utf8(out, cp);
            break;
          }
          default:
            fail("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        ++i_;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        // A run of plain ASCII goes over in one piece.
        std::size_t end = i_ + 1;
        while (end < s_.size()) {
          const auto d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out.append(s_.data() + i_, end - i_);
        i_ = end;
      } else {
        utf8(out);
      }
    }
  }

  // Runs before the bracket is consumed, so the error lands on it. The matching decrement is
  // skipped when parsing throws, as the parser is then abandoned.
  void enter() {
    if (++depth_ > kMaxDepth) peek_fail("recursion limit exceeded");
  }

  void array(Value& out, detail::SourceNode& node) {
    enter();
    ++i_;
    out = Value::array();
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) peek_fail("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        break;
      }
      // The comma is handled before an element, not after it, so [1,] is a trailing comma and [1
      // 2] lacks a separator. [,1] passes this test and fails in value.
      if (!first) {
        if (peek() != ',') peek_fail("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (eof()) peek_fail("EOF while parsing a value");
        if (peek() == ']') peek_fail("trailing comma");
      }
      first = false;
      Value element;
      detail::SourceNode element_node;
      value(element, element_node);
      // Both lists grow together, because Node::element uses one index for the value and its
      // source.
      out.push_back(std::move(element));
      node.elements.push_back(std::move(element_node));
    }
    --depth_;
  }

  void object(Value& out, detail::SourceNode& node) {
    enter();
    ++i_;
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    std::vector<Slot> slots;
    std::optional<std::unordered_map<std::string, Slot>> index;
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) peek_fail("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        break;
      }
      if (!first) {
        if (peek() != ',') peek_fail("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (eof()) peek_fail("EOF while parsing a value");
        if (peek() == '}') peek_fail("trailing comma");
      }
      if (peek() != '"') peek_fail("key must be a string");
      first = false;
      detail::SourceMember member;
      string(member.key);
      member.key_end = i_;
      skip_ws();
      if (eof()) peek_fail("EOF while parsing an object");
      if (peek() != ':') peek_fail("expected `:`");
      ++i_;
      Value v;
      value(v, member.node);
      // Keys are looked up by hash once an object has more than a few, so an object's
      // members cost their number once; the object keeps its members in document order.
      Slot* slot = nullptr;
      if (index) {
        auto found = index->find(member.key);
        if (found != index->end()) slot = &found->second;
      } else {
        for (auto& candidate : slots) {
          if (members.begin()[candidate.value].first == member.key) {
            slot = &candidate;
            break;
          }
        }
      }
      // The old value moves to the member that supplied it, and the slot then names the member
      // pushed below. In {"a":1,"a":2,"a":3} members 0 and 1 end up holding 1 and 2, and the
      // object holds 3.
      if (slot) {
        auto& held = members.begin()[slot->value].second;
        node.members[slot->member].superseded = std::make_unique<Value>(std::move(held));
        held = std::move(v);
        slot->member = node.members.size();
      } else {
        const Slot added{members.size(), node.members.size()};
        // Appends through the underlying vector, because the ordered map's own emplace would
        // search all keys again. The key is copied since the index and the member still need it.
        members.Container::emplace_back(member.key, std::move(v));
        if (index) {
          index->emplace(member.key, added);
        } else {
          slots.push_back(added);
          // The 17th distinct key builds the index from all slots. From then on slots is neither
          // searched nor extended.
          if (slots.size() > kLinearKeys) {
            index.emplace();
            for (const auto& s : slots) index->emplace(members.begin()[s.value].first, s);
          }
        }
      }
      node.members.push_back(std::move(member));
    }
    --depth_;
  }

  // Where a key's value sits in the object and which member of the text holds it.
  struct Slot {
    // Indexes rather than pointers, since both vectors may reallocate as members are added.
    std::size_t value;
    std::size_t member;
  };
  static constexpr std::size_t kLinearKeys = 16;

  std::string_view s_;
  // Stays at or below s_.size(), which the unsigned subtractions s_.size() - i_ rely on.
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

tl::expected<Document, Error> Document::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  impl->text = text;
  try {
    Parser(text).document(impl->value, impl->source);
  } catch (Failure& f) {
    return tl::unexpected(std::move(f.error));
  }
  return Document(std::move(impl));
}

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Node Document::root() const { return Node(&impl_->value, &impl_->source, impl_->text, {}); }

Value Document::take_value() && { return std::move(impl_->value); }

// An error passes through map unchanged.
tl::expected<Value, Error> parse(std::string_view text) {
  return Document::parse(text).map([](Document&& d) { return std::move(d).take_value(); });
}

}  // namespace quorl::json
