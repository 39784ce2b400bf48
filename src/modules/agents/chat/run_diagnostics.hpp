#pragma once

// The agent run's diagnostic lines on standard error, written only while KORVANE_BENCH_VERBOSE
// is exactly "1", "yes" or "true". The variable is read anew at every line, so a change while a
// run streams takes effect at its next line. Writes are not checked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/env.hpp"

namespace korvane::agents::chat {

class RunDiagnostics {
 public:
  using Writer = std::function<void(std::string_view text)>;

  RunDiagnostics(base::Env env, Writer write) : env_(std::move(env)), write_(std::move(write)) {}
  // The process environment and standard error.
  static RunDiagnostics process();

  // The chunk exactly as received.
  void text_chunk(std::string_view chunk) const;
  // "\n[korvane-swe] tool_call name={} args={}\n", the arguments as compact JSON.
  void tool_call(std::string_view name, const nlohmann::ordered_json& arguments) const;
  // "[korvane-swe] tool_result internal_call_id={}\n".
  void tool_result(std::string_view internal_call_id) const;
  // "[korvane-swe] wire={} url={}\n": the protocol the run speaks and where its requests go.
  void request_target(std::string_view wire, std::string_view url) const;
  // "[korvane-swe] retry {}/{} in {} ms: {}\n" with the retry's number, the most there may be,
  // the wait before it and the error that ended the attempt; a sub-agent's begins
  // "[korvane-swe] subagent {subagent}: ".
  void retry(std::uint32_t number, std::uint32_t most, std::chrono::milliseconds wait,
             std::string_view error, std::string_view subagent = {}) const;
  // "\n[korvane-swe] answer dropped: asked again\n": the chunks shown since the answer began
  // are void; a sub-agent's names it as `retry` does.
  void dropped_answer(std::string_view subagent = {}) const;
  // Whether lines are written now; for lines that cost something to make.
  bool enabled() const;

 private:
  base::Env env_;
  Writer write_;
};

}  // namespace korvane::agents::chat
