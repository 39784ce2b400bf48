/*
 * Carries a shell command to a controlling process as one JSON line and turns the line that comes
 * back into a result or an error message. A call checks the command, fetches the protocol from a
 * process-wide slot and hands the arguments over; the slot must have been filled before that. Two
 * locks are in play: one guards the slot and is held just for the look or the filling, the other
 * belongs to the protocol and is held until the reply is read and checked.
 */
#include "benchmark/terminal/remote_exec_command.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "json/dump.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "process/os_error.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark::terminal {
namespace {

using Result = tl::expected<RemoteExecCommandOutput, RemoteExecCommandError>;

tl::unexpected<RemoteExecCommandError> fail(std::string message) {
  return tl::unexpected(RemoteExecCommandError{std::move(message)});
}

// Built on first use, which the language makes thread-safe. The reference itself is unguarded, so
// hold protocol_slot_mutex() for as long as it is used.
std::unique_ptr<JsonlProtocol>& protocol_slot() {
  static std::unique_ptr<JsonlProtocol> slot;
  return slot;
}
std::mutex& protocol_slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result JsonlProtocol::exec(const RemoteExecCommandArgs& args) {
  std::lock_guard lock(mutex_);
  // The id is used up even when the exchange fails. If request 7 breaks off, the next one is 8,
  // and a late reply to 7 is refused rather than taken for its result.
  const std::uint64_t id = next_id_++;

  quorl::json::Value request = quorl::json::Value::object();
  request["type"] = "exec";
  request["id"] = id;
  request["cmd"] = args.cmd;
  // The key is sent even when no ttl was given, then with a default-built value.
  request["ttl"] = args.ttl ? quorl::json::Value(*args.ttl) : quorl::json::Value();
  request["detach_mode"] = args.detach_mode;
  const std::string line = quorl::json::dump(request);
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) {
    return fail("write request failed: " + process::os_error_text(errno));
  }
  // This line feed ends the request. JSON escapes those inside strings, so a command of several
  // lines still travels as one line.
  if (std::fputc('\n', out_) == EOF) {
    return fail("write newline failed: " + process::os_error_text(errno));
  }
  // Without the flush the request could stay in the buffer while getline below waits for a reply
  // to it.
  if (std::fflush(out_) != 0) return fail("flush request failed: " + process::os_error_text(errno));

  char* raw = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t got = ::getline(&raw, &capacity, in_);
  // Saved at once, because the string copy and the free below may change errno.
  const int read_errno = errno;
  // Copied by length, so a zero byte in the reply does not cut it short.
  std::string reply = got > 0 ? std::string(raw, static_cast<std::size_t>(got)) : std::string();
  std::free(raw);
  // getline returns -1 both for an error and for the end of the stream; ferror tells them apart.
  // The error mark is cleared so that it does not colour the next exchange.
  if (got < 0) {
    if (std::ferror(in_)) {
      std::clearerr(in_);
      return fail("read response failed: " + process::os_error_text(read_errno));
    }
    return fail("terminal protocol closed before exec response");
  }
  // The conversion leaves valid text unchanged, so any difference means the reply held invalid
  // bytes.
  if (quorl::text::to_valid_utf8(reply) != reply) {
    return fail("read response failed: stream did not contain valid UTF-8");
  }

  auto response = quorl::json::from_str<ExecResponse>(quorl::text::trim_unicode_whitespace(reply));
  if (!response) return fail("invalid response JSON: " + response.error().to_string());
  // Compared before the type and the error field, so that an error meant for another request is
  // not reported as this one's.
  if (response->id != id) {
    return fail("unexpected response id " + std::to_string(response->id) + "; expected " +
                std::to_string(id));
  }
  if (response->type != "exec_result") return fail("unexpected response type " + response->type);
  if (response->error) return fail(*response->error);

  RemoteExecCommandOutput out;
  out.cmd = args.cmd;
  // A reply that does not say falls back on what was asked: detach_mode true and no "detached"
  // gives true. Exit code and pid stay optional, so their absence remains visible to the caller.
  out.detached = response->detached.value_or(args.detach_mode);
  out.timed_out = response->timed_out.value_or(false);
  out.exit_code = response->return_code;
  out.pid = response->pid;
  out.stdout_text = response->stdout_text.value_or("");
  out.stderr_text = response->stderr_text.value_or("");
  return out;
}

// Test and filling happen under one lock, so of two racing callers one wins. The loser's protocol
// is destroyed with its parameter.
bool install_protocol(std::unique_ptr<JsonlProtocol> protocol) {
  std::lock_guard lock(protocol_slot_mutex());
  if (protocol_slot()) return false;
  protocol_slot() = std::move(protocol);
  return true;
}

JsonlProtocol* installed_protocol() {
  std::lock_guard lock(protocol_slot_mutex());
  // The pointer stays usable after the lock is released because a filled slot is never replaced.
  return protocol_slot().get();
}

// The property names must match the JSON fields of RemoteExecCommandArgs, and the defaults given
// here its member initialisers; the arguments are read by those, not by this schema.
quorl::completion::ToolDefinition RemoteExecCommand::definition(std::string) const {
  using Value = quorl::json::Value;
  Value cmd = Value::object();
  cmd["type"] = "string";
  cmd["description"] = "Shell command to run in the task container.";
  Value ttl = Value::object();
  ttl["type"] = "integer";
  ttl["minimum"] = 1;
  ttl["description"] =
      "Timeout in seconds when not detached. Defaults to the Harbor environment timeout.";
  Value detach = Value::object();
  detach["type"] = "boolean";
  detach["description"] =
      "Run the command in the background and return immediately. Defaults to false.";
  detach["default"] = false;
  Value destructive = Value::object();
  destructive["type"] = "boolean";
  destructive["description"] =
      "Set true for destructive commands. Benchmark runs auto-approve commands.";
  destructive["default"] = false;

  Value properties = Value::object();
  properties["cmd"] = std::move(cmd);
  properties["ttl"] = std::move(ttl);
  properties["detach_mode"] = std::move(detach);
  properties["is_destructive"] = std::move(destructive);
  Value parameters = Value::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = Value::array({"cmd"});

  quorl::completion::ToolDefinition def;
  def.name = std::string(NAME);
  def.description =
      "Execute a shell command inside the Terminal-Bench task container. Use this for "
      "inspection, editing files, installing dependencies, running services, and verifying your "
      "work. Commands run in the task working directory and return stdout, stderr, and exit code.";
  def.parameters = std::move(parameters);
  return def;
}

tl::expected<RemoteExecCommandOutput, RemoteExecCommandError> RemoteExecCommand::call(
    Args args, std::stop_token) const {
  // Trimmed for the test only; the command is sent as it came. A blank one gets this message
  // whether or not the slot is filled.
  if (quorl::text::trim_unicode_whitespace(args.cmd).empty()) return fail("cmd must not be empty");
  JsonlProtocol* protocol = installed_protocol();
  if (protocol == nullptr) return fail("terminal protocol is not initialized");
  return protocol->exec(args);
}

}  // namespace korvane::benchmark::terminal
