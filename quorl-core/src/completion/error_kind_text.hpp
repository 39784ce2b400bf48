#pragma once

// The display and debug texts of one kind of a model error, the same for every model error
// (completion, embedding): each kind struct names itself in `kName` and carries a wrapped error
// (`error`, with its own texts), or a `message` and optionally its own `debug` text.
//
//   display: "<Name>: " and the wrapped error's text or the message
//   debug:   "<Name>(" and the wrapped error's debug text, the kept debug text or the quoted
//            message, then ")"

#include <string>

#include "json/debug_text.hpp"

namespace quorl::completion {

template <class Kind>
std::string kind_display(const Kind& kind) {
  std::string out(Kind::kName);
  out += ": ";
  if constexpr (requires { kind.error.to_string(); }) {
    out += kind.error.to_string();
  } else {
    out += kind.message;
  }
  return out;
}

template <class Kind>
std::string kind_debug(const Kind& kind) {
  std::string out(Kind::kName);
  out += "(";
  if constexpr (requires { kind.error.debug(); }) {
    out += kind.error.debug();
  } else if constexpr (requires { kind.debug; }) {
    out += kind.debug;
  } else {
    out += json::debug_quote(kind.message);
  }
  out += ")";
  return out;
}

}  // namespace quorl::completion
