#include "completion/completion_error.hpp"

#include "json/debug_text.hpp"

namespace quorl::completion {

CompletionError CompletionError::request(std::string message) {
  std::string debug = json::debug_quote(message);
  return CompletionError(RequestError{std::move(message), std::move(debug)});
}

std::string CompletionError::to_string() const {
  struct Visitor {
    std::string operator()(const HttpError& e) const { return "HttpError: " + e.error.to_string(); }
    std::string operator()(const JsonError& e) const { return "JsonError: " + e.message; }
    std::string operator()(const UrlError& e) const { return "UrlError: " + e.message; }
    std::string operator()(const RequestError& e) const { return "RequestError: " + e.message; }
    std::string operator()(const ResponseError& e) const {
      return "ResponseError: " + e.message;
    }
    std::string operator()(const ProviderError& e) const {
      return "ProviderError: " + e.message;
    }
  };
  return std::visit(Visitor{}, kind_);
}

std::string CompletionError::debug() const {
  using json::debug_quote;
  struct Visitor {
    std::string operator()(const HttpError& e) const {
      return "HttpError(" + e.error.debug() + ")";
    }
    std::string operator()(const JsonError& e) const {
      return "JsonError(" + debug_quote(e.message) + ")";
    }
    std::string operator()(const UrlError& e) const {
      return "UrlError(" + debug_quote(e.message) + ")";
    }
    std::string operator()(const RequestError& e) const { return "RequestError(" + e.debug + ")"; }
    std::string operator()(const ResponseError& e) const {
      return "ResponseError(" + debug_quote(e.message) + ")";
    }
    std::string operator()(const ProviderError& e) const {
      return "ProviderError(" + debug_quote(e.message) + ")";
    }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace quorl::completion
