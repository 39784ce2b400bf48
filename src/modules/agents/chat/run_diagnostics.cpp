/*
 * Formats an agent run's diagnostics and hands them to a writer. Whole lines pass through `line`,
 * while streamed chunks go straight to the writer and leave a flag telling whether output stopped
 * mid-line; the next whole line consumes that flag. The public writers consult the environment
 * first and return before building text when it is off.
 */
#include "modules/agents/chat/run_diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "json/dump.hpp"

namespace korvane::agents::chat {

RunDiagnostics RunDiagnostics::process() {
  RunDiagnostics diagnostics(base::Env::process(), [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
  // The constructor aims the pointer at the object's own flag, so it is redirected afterwards to
  // the one shared by the process.
  diagnostics.mid_line_ = &base::stderr_mid_line();
  return diagnostics;
}

void RunDiagnostics::line(std::string text) const {
  // Reading and clearing are one atomic step, so a chunk left open gets one line feed even if two
  // lines race. After the chunk "abc", the line "x\n" goes out as "\nx\n" and the next has no
  // extra feed.
  if (mid_line_->exchange(false)) text.insert(0, 1, '\n');
  write_(text);
}

void RunDiagnostics::text_chunk(std::string_view chunk) const {
  // The empty check also protects `back()` below, which is undefined on an empty view.
  if (!base::verbose(env_) || chunk.empty()) return;
  write_(chunk);
  mid_line_->store(chunk.back() != '\n');
}

void RunDiagnostics::tool_call(std::string_view name,
                               const nlohmann::ordered_json& arguments) const {
  if (!base::verbose(env_)) return;
  std::string text = "[korvane-swe] tool_call name=";
  text.append(name);
  text += " args=";
  text += quorl::json::dump(arguments);
  text.push_back('\n');
  line(std::move(text));
}

void RunDiagnostics::tool_result(std::string_view internal_call_id) const {
  if (!base::verbose(env_)) return;
  std::string text = "[korvane-swe] tool_result internal_call_id=";
  text.append(internal_call_id);
  text.push_back('\n');
  line(std::move(text));
}

void RunDiagnostics::request_target(std::string_view wire, std::string_view url) const {
  if (!base::verbose(env_)) return;
  line(fmt::format("[korvane-swe] wire={} url={}\n", wire, url));
}

namespace {

// "[korvane-swe] ", and for a sub-agent's line, whose it is.
std::string line_start(std::string_view subagent) {
  if (subagent.empty()) return "[korvane-swe] ";
  return fmt::format("[korvane-swe] subagent {}: ", subagent);
}

}  // namespace

void RunDiagnostics::retry(std::uint32_t number, std::uint32_t most, std::chrono::milliseconds wait,
                           std::string_view error, std::string_view subagent) const {
  if (!base::verbose(env_)) return;
  line(fmt::format("{}retry {}/{} in {} ms: {}\n", line_start(subagent), number, most, wait.count(),
                   error));
}

void RunDiagnostics::dropped_answer(std::string_view subagent) const {
  if (!base::verbose(env_)) return;
  line(fmt::format("{}answer dropped: asked again\n", line_start(subagent)));
}

bool RunDiagnostics::enabled() const { return base::verbose(env_); }

}  // namespace korvane::agents::chat
