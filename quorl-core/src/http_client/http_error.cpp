/*
 * Turns status codes and client errors into text, in one form for messages and another for
 * diagnostics. StatusCode::to_string builds on the phrase table in reason, and Error::to_string
 * uses it in turn for its status errors. Both Error methods dispatch on the alternative held in
 * kind_ through a local visitor, so what is printed depends on the kind of error and the data it
 * carries. Nothing here changes the error.
 */
#include "http_client/http_error.hpp"

#include <fmt/format.h>

#include "json/debug_text.hpp"

namespace quorl::http_client {

// Phrases are string literals, so the returned view stays valid after the StatusCode is gone.
std::string_view StatusCode::reason() const {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Codes without a case, such as 306 or 599, give an empty view, which to_string takes as the
    // sign to print the number alone.
    default:
      return {};
  }
}

std::string StatusCode::to_string() const {
  const std::string_view phrase = reason();
  // For example, 404 becomes "404 Not Found", while 599 becomes "599" with no trailing space.
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

std::string Error::to_string() const {
  // std::visit needs a call operator for each alternative of kind_, all returning the same type,
  // so a new kind of error fails to compile until it is handled both here and in debug.
  struct Visitor {
    std::string operator()(const Protocol& e) const { return "Http error: " + e.message; }
    std::string operator()(const InvalidStatusCode& e) const {
      return "Invalid status code: " + e.status.to_string();
    }
    // The message goes in as it is, without quoting. When it is empty, as when the body could not
    // be read, the text still ends in "with message: ".
    std::string operator()(const InvalidStatusCodeWithMessage& e) const {
      return fmt::format("Invalid status code {} with message: {}", e.status.to_string(),
                         e.message);
    }
    std::string operator()(const InvalidHeaderValue& e) const {
      return "Header value outside of legal range: " + e.message;
    }
    std::string operator()(const NoHeaders&) const {
      return "Request in error state, cannot access headers";
    }
    std::string operator()(const StreamEnded&) const { return "Stream ended"; }
    std::string operator()(const InvalidContentType& e) const {
      std::string text = "Invalid content type was returned: " + json::debug_quote(e.value);
      // The body is added unquoted, and an empty one leaves out the whole "with message" part,
      // unlike the status error above.
      if (!e.body.empty()) text += " with message: " + e.body;
      return text;
    }
    // The client's message is kept whole, so the "aborted" that marks a stopped request can still
    // be found in this text.
    std::string operator()(const Instance& e) const { return "Http client error: " + e.message; }
  };
  return std::visit(Visitor{}, kind_);
}

// Writes the name of the alternative with its data in parentheses. Statuses appear as bare numbers
// without their phrase, and texts go through debug_quote, so a 404 reads "InvalidStatusCode(404)"
// here but "Invalid status code: 404 Not Found" from to_string.
std::string Error::debug() const {
  using json::debug_quote;
  struct Visitor {
    std::string operator()(const Protocol& e) const {
      return "Protocol(" + debug_quote(e.message) + ")";
    }
    std::string operator()(const InvalidStatusCode& e) const {
      return fmt::format("InvalidStatusCode({})", e.status.code);
    }
    std::string operator()(const InvalidStatusCodeWithMessage& e) const {
      return fmt::format("InvalidStatusCodeWithMessage({}, {})", e.status.code,
                         debug_quote(e.message));
    }
    std::string operator()(const InvalidHeaderValue& e) const {
      return "InvalidHeaderValue(" + debug_quote(e.message) + ")";
    }
    std::string operator()(const NoHeaders&) const { return "NoHeaders"; }
    std::string operator()(const StreamEnded&) const { return "StreamEnded"; }
    std::string operator()(const InvalidContentType& e) const {
      // The body is left out here, so two errors that differ just in their body give the same
      // debug text. Use to_string when the body matters.
      return "InvalidContentType(" + debug_quote(e.value) + ")";
    }
    std::string operator()(const Instance& e) const {
      return "Instance(" + debug_quote(e.message) + ")";
    }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace quorl::http_client
