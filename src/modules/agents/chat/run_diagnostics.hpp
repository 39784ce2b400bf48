#pragma once

// The agent run's diagnostic lines on standard error, written only while KORVANE_BENCH_VERBOSE
// is exactly "1", "yes" or "true". The variable is read anew at every line, so a change while a
// run streams takes effect at its next line. Writes are not checked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace korvane::agents::chat {

class RunDiagnostics {
 public:
  using Writer = std::function<void(std::string_view text)>;

  // Every line starts on a line of its own: one that follows a chunk that ended mid-line begins
  // with a line feed.
  RunDiagnostics(base::Env env, Writer write)
      : env_(std::move(env)),
        write_(std::move(write)),
        own_mid_line_(std::make_shared<std::atomic<bool>>(false)),
        mid_line_(own_mid_line_.get()) {}
  // The process environment and standard error, whose mid-line state every writer of verbose
  // lines shares (base::stderr_mid_line).
  static RunDiagnostics process();

  // The chunk exactly as received.
  void text_chunk(std::string_view chunk) const;
  // "[korvane-swe] tool_call name={} args={}\n", the arguments as compact JSON.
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
  // "[korvane-swe] answer dropped: asked again\n": the chunks shown since the answer began
  // are void; a sub-agent's names it as `retry` does.
  void dropped_answer(std::string_view subagent = {}) const;
  // Whether lines are written now; for lines that cost something to make.
  bool enabled() const;

 private:
  void line(std::string text) const;

  base::Env env_;
  Writer write_;
  std::shared_ptr<std::atomic<bool>> own_mid_line_;
  std::atomic<bool>* mid_line_;
};

}  // namespace korvane::agents::chat
