/*
 * Gives three error types a display text and a debug text, the latter naming the kind that is
 * held. Each method visits the variant in `kind_`. VectorStoreError builds its texts from those of
 * the errors it wraps, and can be passed on as a CompletionError that carries both texts.
 */
#include "completion/vector_store_error.hpp"

#include <fmt/format.h>

#include "completion/error_kind_text.hpp"
#include "json/debug_text.hpp"

namespace quorl::completion {

using json::debug_quote;

std::string FilterError::to_string() const {
  // Each kind needs an overload here and another in `debug`; the visit does not compile if one is
  // missing.
  struct Visitor {
    std::string operator()(const Expected& e) const {
      return fmt::format("Expected: {}, got: {}", e.expected, e.got);
    }
    std::string operator()(const TypeError& e) const {
      return fmt::format("Cannot compile '{}' to the backend's filter type", e.value);
    }
    std::string operator()(const MissingField& e) const {
      return fmt::format("Missing field '{}'", e.field);
    }
    std::string operator()(const Must& e) const {
      return fmt::format("'{}' must {}", e.subject, e.requirement);
    }
    std::string operator()(const Serialization& e) const {
      return "Filter serialization failed: " + e.message;
    }
  };
  return std::visit(Visitor{}, kind_);
}

// Fields are quoted and wrapped in the kind's name, so a missing field `id` reads
// `MissingField("id")` here and `Missing field 'id'` in `to_string`.
std::string FilterError::debug() const {
  struct Visitor {
    std::string operator()(const Expected& e) const {
      return "Expected(" + debug_quote(e.expected) + ", " + debug_quote(e.got) + ")";
    }
    std::string operator()(const TypeError& e) const {
      return "TypeError(" + debug_quote(e.value) + ")";
    }
    std::string operator()(const MissingField& e) const {
      return "MissingField(" + debug_quote(e.field) + ")";
    }
    std::string operator()(const Must& e) const {
      return "Must(" + debug_quote(e.subject) + ", " + debug_quote(e.requirement) + ")";
    }
    std::string operator()(const Serialization& e) const {
      return "Serialization(" + debug_quote(e.message) + ")";
    }
  };
  return std::visit(Visitor{}, kind_);
}

std::string EmbeddingError::to_string() const {
  // The generic lambda leaves the choice to overload resolution, so each kind an EmbeddingError
  // can hold needs a matching `kind_display`, and a `kind_debug` for the method below.
  return std::visit([](const auto& kind) { return kind_display(kind); }, kind_);
}

std::string EmbeddingError::debug() const {
  return std::visit([](const auto& kind) { return kind_debug(kind); }, kind_);
}

std::string VectorStoreError::to_string() const {
  // In this scope `EmbeddingError` and `FilterError` are the class's own wrappers, and their
  // `error` member holds the error of the same name from the namespace.
  struct Visitor {
    std::string operator()(const EmbeddingError& e) const {
      return "Embedding error: " + e.error.to_string();
    }
    std::string operator()(const JsonError& e) const { return "Json error: " + e.message; }
    std::string operator()(const DatastoreError& e) const {
      return "Datastore error: " + e.message;
    }
    std::string operator()(const FilterError& e) const {
      // Prefixes add up through the nesting: a missing field `id` in a filter reads `Filter error:
      // Missing field 'id'`.
      return "Filter error: " + e.error.to_string();
    }
    std::string operator()(const MissingIdError& e) const { return "Missing Id: " + e.id; }
    std::string operator()(const ReqwestError& e) const {
      return "HTTP request error: " + e.error.to_string();
    }
    std::string operator()(const ExternalAPIError& e) const {
      return fmt::format("External call to API returned an error. Error code: {} Message: {}",
                         e.status, e.message);
    }
    std::string operator()(const BuilderError& e) const {
      return "Error while building VectorSearchRequest: " + e.message;
    }
  };
  return std::visit(Visitor{}, kind_);
}

std::string VectorStoreError::debug() const {
  struct Visitor {
    std::string operator()(const EmbeddingError& e) const {
      return "EmbeddingError(" + e.error.debug() + ")";
    }
    std::string operator()(const JsonError& e) const {
      return "JsonError(" + debug_quote(e.message) + ")";
    }
    std::string operator()(const DatastoreError& e) const {
      // `debug` goes in unquoted because it is already debug text; quoting it as the messages are
      // quoted would escape it a second time.
      return "DatastoreError(" + e.debug + ")";
    }
    std::string operator()(const FilterError& e) const {
      // Debug texts nest in the same way as display texts, as in
      // `FilterError(MissingField("id"))`.
      return "FilterError(" + e.error.debug() + ")";
    }
    std::string operator()(const MissingIdError& e) const {
      return "MissingIdError(" + debug_quote(e.id) + ")";
    }
    std::string operator()(const ReqwestError& e) const {
      return "ReqwestError(" + e.error.debug() + ")";
    }
    std::string operator()(const ExternalAPIError& e) const {
      return fmt::format("ExternalAPIError({}, {})", e.status, debug_quote(e.message));
    }
    std::string operator()(const BuilderError& e) const {
      return "BuilderError(" + debug_quote(e.message) + ")";
    }
  };
  return std::visit(Visitor{}, kind_);
}

CompletionError VectorStoreError::to_completion_error() const {
  // Whatever the kind, the result is a RequestError. The kind lives on only within the two texts,
  // so code that has to branch on it must do so before this conversion.
  return CompletionError(CompletionError::RequestError{to_string(), debug()});
}

}  // namespace quorl::completion
