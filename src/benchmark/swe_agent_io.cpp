#include "benchmark/swe_agent_io.hpp"

#include "json/dump.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace korvane::benchmark {

tl::expected<SweAgentInput, std::string> parse_swe_agent_input(std::string_view text) {
  constexpr std::string_view kPrefix = "invalid SWE agent input: ";
  auto document = quorl::json::Document::parse(text);
  if (!document) return tl::unexpected(std::string(kPrefix) + document.error().to_string());
  const quorl::json::Node root = document->root();
  // The array form holds exactly the three fields; a longer one is refused by its length.
  if (root.is_array() && root.size() > 3) {
    return tl::unexpected(
        std::string(kPrefix) +
        root.invalid_length(root.size(), "struct SweAgentInput with 3 elements").to_string());
  }
  auto input = quorl::json::read<SweAgentInput>(root);
  if (!input) return tl::unexpected(std::string(kPrefix) + input.error().to_string());
  return std::move(*input);
}

std::string render_swe_agent_output(const SweAgentOutput& output) {
  return quorl::json::dump(quorl::json::to_value(output));
}

}  // namespace korvane::benchmark
