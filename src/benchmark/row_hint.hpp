#pragma once

// What a provider's failure says of the provider row or the model setting, judged by the
// failure's kind, status, and the service's error type, code and message; never by the run's
// error text.

#include <filesystem>
#include <string>
#include <string_view>

#include "completion/provider_failure.hpp"

namespace korvane::benchmark {

enum class RowFix {
  None,     // the service's own failure (429, 5xx, ...): nothing of the row to mend
  BaseUrl,  // the address is wrong: a 404 or 405 that names no model, a failed TLS handshake
  ApiKey,   // 401 or 403
  Model,    // the service does not offer the model: `model_not_found` (any status), or a 404
            // whose error message names the model
};

RowFix row_fix(const quorl::completion::ProviderFailure& failure, std::string_view model);

// Where the run's requests went, for the hint.
struct RowPlace {
  std::string base_url;
  std::string provider_type;
  std::filesystem::path db_path;
  std::string model;
};

// `error` with what to fix appended in parentheses (before a final line feed it ends with):
// " (the requests went to \"{address}\" of the provider row of type `{type}` in {db}: check the
// row's base_url)" or "...api_key)", or " (the service at \"{address}\" of the provider row of
// type `{type}` in {db} does not offer the model `{model}`: check KORVANE_BENCH_MODEL)";
// unchanged for `RowFix::None`.
std::string with_row_hint(std::string error, RowFix fix, const RowPlace& place);

// An address as messages show it: without a user name and password or a query, which may carry
// a secret.
std::string shown_address(std::string url);

}  // namespace korvane::benchmark
