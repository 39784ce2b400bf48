#include "benchmark/swe_agent_io.hpp"

#include "json/dump.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace korvane::benchmark {

tl::expected<SweAgentInput, std::string> parse_swe_agent_input(std::string_view text) {
  auto input = quorl::json::from_str<SweAgentInput>(text);
  if (!input) return tl::unexpected("invalid SWE agent input: " + input.error().to_string());
  return std::move(*input);
}

std::string render_swe_agent_output(const SweAgentOutput& output) {
  return quorl::json::dump(quorl::json::to_value(output));
}

}  // namespace korvane::benchmark
