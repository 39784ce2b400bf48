/*
 * Turns a provider's failure into advice on which setting to check. row_fix picks the setting from
 * the structured failure, and with_row_hint adds the matching sentence to the run's error, passing
 * the address through shown_address first.
 */
#include "benchmark/row_hint.hpp"

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace korvane::benchmark {

using quorl::completion::ProviderFailure;

// The tests run from most to least specific, and the first match wins: a 403 whose code is
// `model_not_found` blames the model, not the key. An empty `model` must not reach the search in
// the message, since an empty string is found in any text.
RowFix row_fix(const ProviderFailure& failure, std::string_view model) {
  if (failure.kind == ProviderFailure::Kind::Handshake) return RowFix::BaseUrl;
  if (failure.kind != ProviderFailure::Kind::Status &&
      failure.kind != ProviderFailure::Kind::ServiceError) {
    return RowFix::None;
  }
  // OpenAI's code, under whatever status a service in its place gives it.
  for (const std::string* name : {&failure.code, &failure.type}) {
    if (quorl::text::ascii_lowercase(*name) == "model_not_found") return RowFix::Model;
  }
  if (!failure.status) return RowFix::None;
  const std::uint16_t status = *failure.status;
  if (status == 401 || status == 403) return RowFix::ApiKey;
  // Anthropic ("model: x"), Gemini ("models/x is not found"), Ollama and others name the model
  // in the error object of their 404; a path that does not exist has no such object.
  if (status == 404 && !model.empty() && failure.message.find(model) != std::string::npos) {
    return RowFix::Model;
  }
  if (status == 404 || status == 405) return RowFix::BaseUrl;
  return RowFix::None;
}

std::string with_row_hint(std::string error, RowFix fix, const RowPlace& place) {
  if (fix == RowFix::None) return error;
  const bool line_end = error.ends_with('\n');
  // Taken off here and put back at the end, so the hint stays on the error's last line.
  if (line_end) error.pop_back();
  const std::string row = fmt::format("the provider row of type `{}` in {}", place.provider_type,
                                      place.db_path.string());
  const std::string address = shown_address(place.base_url);
  if (fix == RowFix::Model) {
    error += fmt::format(
        " (the service at \"{}\" of {} does not offer the model `{}`: check KORVANE_BENCH_MODEL)",
        address, row, place.model);
  } else {
    error += fmt::format(" (the requests went to \"{}\" of {}: check the row's {})", address, row,
                         fix == RowFix::ApiKey ? "api_key" : "base_url");
  }
  if (line_end) error.push_back('\n');
  return error;
}

// For example "u:p@h/v1?k=1" loses its query, then the four characters up to and including the
// '@', and leaves "h/v1".
std::string shown_address(std::string url) {
  if (const auto query = url.find_first_of("?#"); query != std::string::npos) url.erase(query);
  const auto scheme = url.find("://");
  const auto host = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = url.find('@', host);
  // An '@' after the first slash belongs to the path and stays. Without a slash, find gives npos,
  // the largest value, so the test still holds.
  if (at != std::string::npos && at < url.find('/', host)) url.erase(host, at + 1 - host);
  return url;
}

}  // namespace korvane::benchmark
