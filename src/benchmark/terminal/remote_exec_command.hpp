#pragma once

// `exec_command` for the terminal tool profile: each command goes to a controlling process as one
// JSON request line on our standard output, and its result comes back as one JSON reply line on
// our standard input.
//
// The exchange lives in a process-wide slot that a terminal-mode entry fills once
// (`install_protocol`). This program has no such entry, so the slot stays empty and every call
// with a command fails with "terminal protocol is not initialized".

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace korvane::benchmark::terminal {

struct RemoteExecCommandArgs {
  std::string cmd;
  std::optional<std::uint64_t> ttl;
  bool detach_mode = false;
  // Not sent: the safe-mode approval rule reads it from the arguments.
  bool is_destructive = false;
};

constexpr auto json_fields(const RemoteExecCommandArgs*) {
  namespace json = quorl::json;
  using A = RemoteExecCommandArgs;
  return json::record("RemoteExecCommandArgs", json::field("cmd", &A::cmd),
                      json::field("ttl", &A::ttl),
                      json::field("detach_mode", &A::detach_mode).or_default(),
                      json::field("is_destructive", &A::is_destructive).or_default());
}

struct ExecResponse {
  std::string type;
  std::uint64_t id = 0;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::int32_t> return_code;
  std::optional<bool> detached;
  std::optional<bool> timed_out;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
};

constexpr auto json_fields(const ExecResponse*) {
  namespace json = quorl::json;
  using R = ExecResponse;
  return json::record(
      "ExecResponse", json::field("type", &R::type), json::field("id", &R::id),
      json::field("stdout", &R::stdout_text), json::field("stderr", &R::stderr_text),
      json::field("return_code", &R::return_code), json::field("detached", &R::detached),
      json::field("timed_out", &R::timed_out), json::field("pid", &R::pid),
      json::field("error", &R::error));
}

struct RemoteExecCommandOutput {
  std::string cmd;
  bool detached = false;
  bool timed_out = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> pid;
  std::string stdout_text;
  std::string stderr_text;
};

constexpr auto json_fields(const RemoteExecCommandOutput*) {
  namespace json = quorl::json;
  using O = RemoteExecCommandOutput;
  return json::record(
      "RemoteExecCommandOutput", json::field("cmd", &O::cmd), json::field("detached", &O::detached),
      json::field("timed_out", &O::timed_out), json::field("exit_code", &O::exit_code),
      json::field("pid", &O::pid), json::field("stdout", &O::stdout_text),
      json::field("stderr", &O::stderr_text));
}

using RemoteExecCommandError = agents::tools::ToolMessageError<"remote exec_command">;

// One JSON-lines exchange over a pair of streams. One request and its reply at a time: the lock
// is held for the whole exchange, so concurrent calls take consecutive ids.
class JsonlProtocol {
 public:
  // The streams stay owned by the caller and must outlive the protocol.
  JsonlProtocol(std::FILE* in, std::FILE* out, std::uint64_t first_id)
      : in_(in), out_(out), next_id_(first_id) {}

  tl::expected<RemoteExecCommandOutput, RemoteExecCommandError> exec(
      const RemoteExecCommandArgs& args);

 private:
  std::mutex mutex_;
  std::FILE* in_;
  std::FILE* out_;
  std::uint64_t next_id_;
};

// Fills the process-wide slot; false when it was filled before (the first stays).
bool install_protocol(std::unique_ptr<JsonlProtocol> protocol);
// The slot's protocol, or nullptr.
JsonlProtocol* installed_protocol();

struct RemoteExecCommand {
  static constexpr std::string_view NAME = "exec_command";
  using Args = RemoteExecCommandArgs;
  using Output = RemoteExecCommandOutput;
  using Error = RemoteExecCommandError;

  quorl::completion::ToolDefinition definition(std::string prompt) const;
  // Blocks until the controlling process answers; the reply has no time limit of ours.
  tl::expected<Output, Error> call(Args args, std::stop_token stop) const;
};

}  // namespace korvane::benchmark::terminal
