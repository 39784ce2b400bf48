#pragma once

// The error kinds of the retrieval side (vector stores and embeddings). Nothing in this program
// produces them: the dynamic context and dynamic tools of an agent are always empty. They exist
// so that callers matching on a completion failure see the whole vocabulary with its texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "completion/completion_error.hpp"
#include "http_client/http_error.hpp"

namespace quorl::completion {

// A search filter that cannot be built or compiled for a store's backend.
class FilterError {
 public:
  struct Expected {
    std::string expected;
    std::string got;
  };
  struct TypeError {
    std::string value;
  };
  struct MissingField {
    std::string field;
  };
  struct Must {
    std::string subject;
    std::string requirement;
  };
  struct Serialization {
    std::string message;
  };
  using Kind = std::variant<Expected, TypeError, MissingField, Must, Serialization>;

  FilterError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: kinds convert implicitly
  const Kind& kind() const { return kind_; }

  std::string to_string() const;  // "Expected: a, got: b", "Missing field 'x'", ...
  std::string debug() const;      // "Expected(\"a\", \"b\")", ...

 private:
  Kind kind_;
};

class EmbeddingError {
 public:
  struct HttpError {
    static constexpr std::string_view kName = "HttpError";
    http_client::Error error;
  };
  struct JsonError {
    static constexpr std::string_view kName = "JsonError";
    std::string message;
  };
  struct UrlError {
    static constexpr std::string_view kName = "UrlError";
    std::string message;
  };
  struct DocumentError {
    static constexpr std::string_view kName = "DocumentError";
    std::string message;
  };
  struct ResponseError {
    static constexpr std::string_view kName = "ResponseError";
    std::string message;
  };
  struct ProviderError {
    static constexpr std::string_view kName = "ProviderError";
    std::string message;
  };
  using Kind =
      std::variant<HttpError, JsonError, UrlError, DocumentError, ResponseError, ProviderError>;

  EmbeddingError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: kinds convert implicitly
  const Kind& kind() const { return kind_; }

  std::string to_string() const;  // "HttpError: ...", "DocumentError: ...", ...
  std::string debug() const;

 private:
  Kind kind_;
};

class VectorStoreError {
 public:
  struct EmbeddingError {
    completion::EmbeddingError error;
  };
  struct JsonError {
    std::string message;
  };
  // A boxed foreign error, kept as its display and debug texts.
  struct DatastoreError {
    std::string message;
    std::string debug;
  };
  struct FilterError {
    completion::FilterError error;
  };
  struct MissingIdError {
    std::string id;
  };
  struct ReqwestError {
    http_client::Error error;
  };
  struct ExternalAPIError {
    std::uint16_t status;
    std::string message;
  };
  struct BuilderError {
    std::string message;
  };
  using Kind = std::variant<EmbeddingError, JsonError, DatastoreError, FilterError, MissingIdError,
                            ReqwestError, ExternalAPIError, BuilderError>;

  VectorStoreError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: kinds convert implicitly
  const Kind& kind() const { return kind_; }

  std::string to_string() const;  // "Embedding error: ...", "Missing Id: ...", ...
  std::string debug() const;

  // A store failure reaches a model caller boxed: "RequestError: <this error's text>".
  CompletionError to_completion_error() const;

 private:
  Kind kind_;
};

}  // namespace quorl::completion
