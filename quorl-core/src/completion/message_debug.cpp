// Diagnostic renderings of the conversation records; provider conversions quote them in
// their error messages, so the shape is fixed.
#include <fmt/format.h>

#include "completion/message.hpp"
#include "json/debug_text.hpp"
#include "json/dump.hpp"

namespace quorl::completion {
namespace {

// String fields pass through here, so quotes inside a text stay distinguishable from the
// punctuation of the rendering around them.
std::string q(const std::string& s) { return json::debug_quote(s); }

std::string j(const Value& v) { return json::dump(v); }

// The renderer runs only on a present value. A present empty string therefore gives Some with an
// empty quoted text, while an absent one gives None.
template <class T, class F>
std::string opt(const std::optional<T>& v, F render) {
  return v ? "Some(" + render(*v) + ")" : "None";
}

std::string opt_text(const std::optional<std::string>& v) { return opt(v, q); }

// A JSON value is embedded as dumped, without outer quotes. A present JSON null prints Some(null)
// and so stays apart from None.
std::string opt_json(const std::optional<Value>& v) { return opt(v, j); }

template <class E>
std::string opt_enum(const std::optional<E>& v) {
  // The lambda is needed because debug is an overload set and cannot be deduced as F by itself;
  // the call inside picks the overload for E.
  return opt(v, [](E e) { return debug(e); });
}

}  // namespace

std::string debug(const DocumentSourceKind& v) {
  struct Visitor {
    std::string operator()(const DocumentSourceKind::Url& s) const {
      return "Url(" + q(s.value) + ")";
    }
    std::string operator()(const DocumentSourceKind::Base64& s) const {
      return "Base64(" + q(s.value) + ")";
    }
    std::string operator()(const DocumentSourceKind::Raw& s) const {
      // Bytes print as decimal numbers and none are left out: the bytes 1 and 255 give Raw([1,
      // 255]), and an empty buffer gives Raw([]).
      return fmt::format("Raw([{}])", fmt::join(s.value, ", "));
    }
    std::string operator()(const DocumentSourceKind::String& s) const {
      return "String(" + q(s.value) + ")";
    }
    std::string operator()(const DocumentSourceKind::Unknown&) const { return "Unknown"; }
  };
  return std::visit(Visitor{}, v.value);
}

std::string debug(const Text& v) { return "Text { text: " + q(v.text) + " }"; }

std::string debug(const Image& v) {
  // Doubled braces are fmt's escape for one literal brace; the single pairs are the slots, filled
  // in argument order.
  return fmt::format("Image {{ data: {}, media_type: {}, detail: {}, additional_params: {} }}",
                     debug(v.data), opt_enum(v.media_type), opt_enum(v.detail),
                     opt_json(v.additional_params));
}

// Serves the records whose fields are exactly data, media_type and additional_params. Image has
// detail between the last two and so formats itself.
template <class Media>
static std::string media_debug(std::string_view name, const Media& v) {
  return fmt::format("{} {{ data: {}, media_type: {}, additional_params: {} }}", name,
                     debug(v.data), opt_enum(v.media_type), opt_json(v.additional_params));
}

std::string debug(const Audio& v) { return media_debug("Audio", v); }
std::string debug(const Video& v) { return media_debug("Video", v); }
std::string debug(const Document& v) { return media_debug("Document", v); }

std::string debug(const ToolFunction& v) {
  return fmt::format("ToolFunction {{ name: {}, arguments: {} }}", q(v.name), j(v.arguments));
}

std::string debug(const ToolCall& v) {
  return fmt::format(
      "ToolCall {{ id: {}, call_id: {}, function: {}, signature: {}, additional_params: {} }}",
      q(v.id), opt_text(v.call_id), debug(v.function), opt_text(v.signature),
      opt_json(v.additional_params));
}

std::string debug(const ToolResultContent& v) {
  return std::visit(
      [](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        // Without the decay, T would carry const and never equal Text. Whatever is not Text is
        // labelled Image, so another alternative in the variant needs its own case here.
        return std::string(std::is_same_v<T, Text> ? "Text(" : "Image(") + debug(item) + ")";
      },
      v.value);
}

// The content goes through the OneOrMany template, which prints the first item apart from the
// others, with an empty rest list for a single item.
std::string debug(const ToolResult& v) {
  return fmt::format("ToolResult {{ id: {}, call_id: {}, content: {} }}", q(v.id),
                     opt_text(v.call_id), debug(v.content));
}

std::string debug(const UserContent& v) {
  // Indexed by the variant's index, so the order must match the alternatives of
  // UserContent::value. Index 1 is ToolResult, which prints as ToolResult(ToolResult { id: ... }),
  // once for the alternative and once for the record.
  static constexpr std::string_view kNames[] = {"Text",  "ToolResult", "Image",
                                                "Audio", "Video",      "Document"};
  return std::visit(
      [&](const auto& item) {
        return std::string(kNames[v.value.index()]) + "(" + debug(item) + ")";
      },
      v.value);
}

// Alternatives with named fields print in braces, those wrapping one value in parentheses. Text
// here is the nested reasoning type with a signature, not the plain content item.
std::string debug(const ReasoningContent& v) {
  struct Visitor {
    std::string operator()(const ReasoningContent::Text& c) const {
      return "Text { text: " + q(c.text) + ", signature: " + opt_text(c.signature) + " }";
    }
    std::string operator()(const ReasoningContent::Encrypted& c) const {
      return "Encrypted(" + q(c.value) + ")";
    }
    std::string operator()(const ReasoningContent::Redacted& c) const {
      return "Redacted { data: " + q(c.data) + " }";
    }
    std::string operator()(const ReasoningContent::Summary& c) const {
      return "Summary(" + q(c.value) + ")";
    }
  };
  return std::visit(Visitor{}, v.value);
}

std::string debug(const Reasoning& v) {
  std::string blocks;
  // The separator goes before each block but the first, so no blocks give an empty pair of
  // brackets.
  for (std::size_t i = 0; i < v.content.size(); ++i) {
    if (i > 0) blocks += ", ";
    blocks += debug(v.content[i]);
  }
  return fmt::format("Reasoning {{ id: {}, content: [{}] }}", opt_text(v.id), blocks);
}

std::string debug(const AssistantContent& v) {
  // Must follow the order of AssistantContent::value. The table cannot be shared with user
  // content: Image is index 3 here and index 2 there.
  static constexpr std::string_view kNames[] = {"Text", "ToolCall", "Reasoning", "Image"};
  return std::visit(
      [&](const auto& item) {
        return std::string(kNames[v.value.index()]) + "(" + debug(item) + ")";
      },
      v.value);
}

// System content is a bare string and is quoted directly, while the other two roles hand their
// item lists to the OneOrMany rendering. Only an assistant message has an id, shown as None when
// absent.
std::string debug(const Message& v) {
  struct Visitor {
    std::string operator()(const Message::System& m) const {
      return "System { content: " + q(m.content) + " }";
    }
    std::string operator()(const Message::User& m) const {
      return "User { content: " + debug(m.content) + " }";
    }
    std::string operator()(const Message::Assistant& m) const {
      return "Assistant { id: " + opt_text(m.id) + ", content: " + debug(m.content) + " }";
    }
  };
  return std::visit(Visitor{}, v.value);
}

}  // namespace quorl::completion
