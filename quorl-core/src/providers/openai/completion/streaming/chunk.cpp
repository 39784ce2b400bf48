#include "providers/openai/completion/streaming/chunk.hpp"

#include <optional>
#include <string>
#include <vector>

#include "json/string_text.hpp"

namespace quorl::json {

Result<providers::openai::completion::streaming::FinishReason>
Reader<providers::openai::completion::streaming::FinishReason>::read(const Node& node) {
  if (!node.is_string()) {
    return tl::unexpected(
        node.buffered().custom("data did not match any variant of untagged enum FinishReason"));
  }
  return Reader<std::string>::read(node).map([](std::string text) {
    return providers::openai::completion::streaming::FinishReason{std::move(text)};
  });
}

}  // namespace quorl::json

namespace quorl::providers::openai::completion::streaming {

json::Result<std::vector<StreamingToolCall>> read_tool_calls(const json::Node& node) {
  if (node.is_null()) return std::vector<StreamingToolCall>();
  return json::read<std::vector<StreamingToolCall>>(node);
}

namespace {

// A strict reader of the plain JSON a text delta is made of. Every method returns false on
// anything outside that plain subset (the caller then reads the text in full), so what it
// accepts is read exactly as the document reader reads it.
class TextDeltaScanner {
 public:
  explicit TextDeltaScanner(std::string_view text) : s_(text) {}

  std::optional<StreamingCompletionChunk> chunk() {
    StreamingCompletionChunk chunk;
    bool has_choices = false;
    const bool read = object([&](std::string_view key) {
      if (key == "choices") {
        has_choices = true;
        return choices(chunk.choices);
      }
      // A usage record goes through the full reader; null means none.
      if (key == "usage") return null();
      return skip_value(0);
    });
    ws();
    if (!read || !has_choices || i_ != s_.size()) return std::nullopt;
    return chunk;
  }

 private:
  static constexpr int kMaxDepth = 16;

  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool at(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool literal(std::string_view word) {
    ws();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool null() { return literal("null"); }

  // An object whose members `member` reads, its keys plain and never repeated.
  template <class Member>
  bool object(Member&& member) {
    if (!at('{')) return false;
    ++i_;
    std::vector<std::string_view> keys;
    if (at('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!plain_key(key) || !at(':')) return false;
      ++i_;
      for (std::string_view seen : keys) {
        if (seen == key) return false;
      }
      keys.push_back(key);
      if (!member(key)) return false;
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at('}')) return false;
      ++i_;
      return true;
    }
  }

  template <class Element>
  bool array(Element&& element) {
    if (!at('[')) return false;
    ++i_;
    if (at(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      ++i_;
      return true;
    }
  }

  // A key of printable ASCII without escapes.
  bool plain_key(std::string_view& key) {
    if (!at('"')) return false;
    const std::size_t start = ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        key = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++i_;
    }
    return false;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& value) {
    if (s_.size() - i_ < 4) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex(s_[i_ + static_cast<std::size_t>(k)]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    i_ += 4;
    return true;
  }

  // A string value: runs of raw text must be valid UTF-8 without control characters; escapes
  // are decoded, a surrogate pair into its one character (a lone surrogate is refused).
  bool string(std::string* out) {
    if (!at('"')) return false;
    ++i_;
    for (;;) {
      std::size_t end = i_;
      while (end < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[end]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++end;
      }
      if (end == s_.size() || static_cast<unsigned char>(s_[end]) < 0x20) return false;
      const std::string_view run = s_.substr(i_, end - i_);
      if (!json::is_valid_utf8(run)) return false;
      if (out != nullptr) out->append(run);
      i_ = end + 1;
      if (s_[end] == '"') return true;
      if (i_ == s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) json::append_utf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 15 digits, which any reader holds exactly.
  bool number() {
    ws();
    std::size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    const std::size_t first = j;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (!digit(j)) return false;
    if (s_[j] == '0') {
      ++j;
    } else {
      while (digit(j)) ++j;
    }
    std::size_t digits = j - first;
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (!digit(j)) return false;
      while (digit(j)) ++j, ++digits;
    }
    if (digit(j) || (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) || digits > 15) {
      return false;
    }
    i_ = j;
    return true;
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (i_ == s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        return array([&] { return skip_value(depth + 1); });
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return null();
      default:
        return number();
    }
  }

  // Null reads as none; a string as its text.
  bool optional_string(std::optional<std::string>& out) {
    if (at('n')) return null();
    std::string text;
    if (!string(&text)) return false;
    out = std::move(text);
    return true;
  }

  bool choices(std::vector<StreamingChoice>& out) {
    return array([&] {
      StreamingChoice choice;
      bool has_delta = false;
      const bool read = object([&](std::string_view key) {
        if (key == "delta") {
          has_delta = true;
          return delta(choice.delta);
        }
        if (key == "finish_reason") {
          if (at('n')) return null();
          std::string text;
          if (!string(&text)) return false;
          choice.finish_reason = FinishReason{std::move(text)};
          return true;
        }
        return skip_value(1);
      });
      if (!read || !has_delta) return false;
      out.push_back(std::move(choice));
      return true;
    });
  }

  bool delta(StreamingDelta& out) {
    return object([&](std::string_view key) {
      if (key == "content") return optional_string(out.content);
      if (key == "reasoning_content") return optional_string(out.reasoning_content);
      // Tool calls go through the full reader.
      if (key == "tool_calls") {
        if (at('n')) return null();
        if (!at('[')) return false;
        ++i_;
        if (!at(']')) return false;
        ++i_;
        return true;
      }
      return skip_value(2);
    });
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<StreamingCompletionChunk> read_text_delta_chunk(std::string_view data) {
  return TextDeltaScanner(data).chunk();
}

json::Result<StreamingCompletionChunk> read_chunk(std::string_view data) {
  if (auto chunk = read_text_delta_chunk(data)) return std::move(*chunk);
  return json::from_str<StreamingCompletionChunk>(data);
}

}  // namespace quorl::providers::openai::completion::streaming
