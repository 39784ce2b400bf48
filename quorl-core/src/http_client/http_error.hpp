#pragma once

// The transport error of every provider call. Its display texts reach the user and the model,
// so they are fixed; what a failure is, callers learn from its kind, never from its text.

#include <cstdint>
#include <string>
#include <variant>

namespace quorl::http_client {

// An HTTP status that displays as number and standard reason phrase ("404 Not Found").
struct StatusCode {
  std::uint16_t code = 0;
  // The standard reason phrase, or empty for a status without one (529).
  std::string_view reason() const;
  std::string to_string() const;  // "404 Not Found", "529"
  friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

class Error {
 public:
  // An HTTP-layer error: an invalid URI, header or request part.
  struct Protocol {
    std::string message;
  };
  struct InvalidStatusCode {
    StatusCode status;
  };
  struct InvalidStatusCodeWithMessage {
    StatusCode status;
    std::string message;
    // The Retry-After header as sent, empty when absent.
    std::string retry_after = {};
  };
  struct InvalidHeaderValue {
    std::string message;
  };
  struct NoHeaders {};
  struct StreamEnded {};
  // The received Content-Type value, and the body when it came with one (a service that
  // answers its error as a JSON object).
  struct InvalidContentType {
    std::string value;
    std::string body = {};
    // The body was read to its end and held nothing.
    bool empty_body = false;
    // The body held something that is neither the service's stream nor its error object: a page
    // of something in its place (a proxy's, a portal's), whether or not it reads as JSON.
    bool foreign_body = false;
  };
  // A foreign error (the platform HTTP client's, an I/O failure), kept as its text.
  struct Instance {
    std::string message;
    // No later attempt can succeed (a setting the program never makes); most failures of the
    // client side pass.
    bool lasting = false;
    // The TCP connection was made but its TLS handshake failed or did not finish in time: most
    // often an https:// address of a server that speaks plain http.
    bool handshake = false;
  };
  using Kind =
      std::variant<Protocol, InvalidStatusCode, InvalidStatusCodeWithMessage, InvalidHeaderValue,
                   NoHeaders, StreamEnded, InvalidContentType, Instance>;

  Error(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: each kind converts implicitly

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

  // "Http error: ...", "Invalid status code: 404 Not Found", "Invalid status code 404 Not
  // Found with message: ...", "Header value outside of legal range: ...", "Request in error
  // state, cannot access headers", "Stream ended", "Invalid content type was returned:
  // \"text/html\"", "Http client error: ...".
  std::string to_string() const;
  // The variant name with the carried values in parentheses, e.g. `StreamEnded`,
  // `Instance("refused")`.
  std::string debug() const;

 private:
  Kind kind_;
};

}  // namespace quorl::http_client
