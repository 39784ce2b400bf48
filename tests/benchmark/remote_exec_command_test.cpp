/*
 * Checks the exchange of JSON lines behind exec_command: the request that goes out, and the output
 * or error made from the reply. PipedProtocol runs both ends in one thread by laying the reply
 * ready before the call and collecting the requests after it, so no second process is needed. The
 * remaining tests call the tool with no protocol installed and compare its definition as text.
 */
#include "benchmark/terminal/remote_exec_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "tool/serialize_tool_output.hpp"
#include "tool/tool.hpp"

namespace korvane::benchmark::terminal {
namespace {

// A protocol over two real pipes: the reply is written (and its pipe closed) before the call,
// the request is read back after it.
class PipedProtocol {
 public:
  // The default id 8 is the one the replies in the table of cases carry.
  explicit PipedProtocol(const std::string& reply, std::uint64_t first_id = 8) {
    int request_pipe[2];
    int reply_pipe[2];
    EXPECT_EQ(::pipe(request_pipe), 0);
    EXPECT_EQ(::pipe(reply_pipe), 0);
    // Nobody reads yet, so the reply has to fit into the pipe's buffer or this write would block.
    // The write end is closed right after it, so reading past the reply gives end of input instead
    // of waiting forever.
    EXPECT_EQ(::write(reply_pipe[1], reply.data(), reply.size()),
              static_cast<ssize_t>(reply.size()));
    ::close(reply_pipe[1]);
    in_ = ::fdopen(reply_pipe[0], "r");
    out_ = ::fdopen(request_pipe[1], "w");
    request_read_ = request_pipe[0];
    // The protocol works on the streams opened here, while this class closes them.
    protocol_ = std::make_unique<JsonlProtocol>(in_, out_, first_id);
  }
  ~PipedProtocol() {
    std::fclose(in_);
    // Null when requests() has already closed the stream.
    if (out_) std::fclose(out_);
    ::close(request_read_);
  }
  JsonlProtocol& protocol() { return *protocol_; }
  // Everything the protocol wrote so far.
  std::string requests() {
    // Closing flushes what is still buffered and ends the pipe, without which the read loop would
    // never see its end. Call this once, after the last exec, since the protocol has no stream to
    // write to afterwards.
    std::fclose(out_);
    out_ = nullptr;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(request_read_, buf, sizeof buf)) > 0) all.append(buf, n);
    return all;
  }

 private:
  std::FILE* in_;
  // Null once requests() has run.
  std::FILE* out_;
  int request_read_;
  std::unique_ptr<JsonlProtocol> protocol_;
};

std::string output_text(const RemoteExecCommandOutput& out) {
  return quorl::tool::serialize_tool_output(out);
}

TEST(JsonlProtocol, RepliesBecomeResultsOrTheirExactErrors) {
  // The args are the command, the ttl, the detach mode and a fourth value that does not appear in
  // the request line.
  struct Case {
    const char* what;
    RemoteExecCommandArgs args;
    std::string reply;
    std::string expected;  // the output text, or the error display
  };
  // The bare reply shows the defaults: detached comes from the request, the exit code and pid are
  // null and both texts are empty. In the full reply return_code becomes exit_code, negative
  // values included, and the unknown field is ignored. The array form gives the fields by
  // position, so "/w" is stdout, the null after it an empty stderr and 0 the exit code. Column 22
  // in the last case is the closing brace of the reply.
  const std::vector<Case> cases = {
      {"bare reply takes the request's detach mode",
       {"  ls -la", std::nullopt, true, false},
       "{\"type\":\"exec_result\",\"id\":8}\n",
       R"({"cmd":"  ls -la","detached":true,"timed_out":false,"exit_code":null,"pid":null,"stdout":"","stderr":""})"},
      {"full reply",
       {"make", 30, false, true},
       R"({"type":"exec_result","id":8,"stdout":"ok\n","stderr":"warn","return_code":-2,"detached":false,"timed_out":true,"pid":41,"extra":1})"
       "\n",
       R"({"cmd":"make","detached":false,"timed_out":true,"exit_code":-2,"pid":41,"stdout":"ok\n","stderr":"warn"})"},
      {"array reply with spaces and carriage return around it",
       {"pwd", std::nullopt, false, false},
       "  [\"exec_result\",8,\"/w\",null,0,null,null,null,null] \r\n",
       R"({"cmd":"pwd","detached":false,"timed_out":false,"exit_code":0,"pid":null,"stdout":"/w","stderr":""})"},
      {"wrong id wins over wrong type",
       {"x", std::nullopt, false, false},
       "{\"type\":\"exec\",\"id\":7}\n",
       "remote exec_command error: unexpected response id 7; expected 8"},
      {"wrong type",
       {"x", std::nullopt, false, false},
       "{\"type\":\"exec\",\"id\":8}\n",
       "remote exec_command error: unexpected response type exec"},
      {"error text wins over output",
       {"x", std::nullopt, false, false},
       "{\"type\":\"exec_result\",\"id\":8,\"stdout\":\"out\",\"error\":\"container gone\"}\n",
       "remote exec_command error: container gone"},
      {"end of input",
       {"x", std::nullopt, false, false},
       "",
       "remote exec_command error: terminal protocol closed before exec response"},
      {"not valid UTF-8",
       {"x", std::nullopt, false, false},
       "{\"type\":\"exec_result\",\"id\":8,\"stdout\":\"\xff\"}\n",
       "remote exec_command error: read response failed: stream did not contain valid UTF-8"},
      {"missing id",
       {"x", std::nullopt, false, false},
       "{\"type\":\"exec_result\"}\n",
       "remote exec_command error: invalid response JSON: missing field `id` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    // New pipes and a new protocol for each case start the ids at 8 again.
    PipedProtocol piped(c.reply);
    auto result = piped.protocol().exec(c.args);
    // Output and error are reduced to one text, so a case needs no flag for which of them it
    // expects.
    const std::string got = result ? output_text(*result) : result.error().to_string();
    EXPECT_EQ(got, c.expected) << c.what;

    // An absent ttl is sent as null, not left out.
    std::string ttl = c.args.ttl ? std::to_string(*c.args.ttl) : "null";
    // Going through a JSON value quotes the command as the protocol must, and the leading spaces
    // of "  ls -la" have to survive.
    quorl::json::Value cmd = c.args.cmd;
    // Checked for failing replies too: even when the input is already at its end, the request has
    // been written.
    EXPECT_EQ(piped.requests(),
              "{\"type\":\"exec\",\"id\":8,\"cmd\":" + cmd.dump() + ",\"ttl\":" + ttl +
                  ",\"detach_mode\":" + (c.args.detach_mode ? "true" : "false") + "}\n")
        << c.what;
  }
}

TEST(JsonlProtocol, ConsecutiveCallsTakeConsecutiveIds) {
  // Both replies wait in the pipe from the start, so the first call must take just its own line.
  // If the id did not advance, the second call would refuse 4 because it expected 3.
  PipedProtocol piped("{\"type\":\"exec_result\",\"id\":3}\n{\"type\":\"exec_result\",\"id\":4}\n",
                      3);
  ASSERT_TRUE(piped.protocol().exec({"a", std::nullopt, false, false}));
  ASSERT_TRUE(piped.protocol().exec({"b", std::nullopt, false, false}));
  EXPECT_EQ(piped.requests(),
            "{\"type\":\"exec\",\"id\":3,\"cmd\":\"a\",\"ttl\":null,\"detach_mode\":false}\n"
            "{\"type\":\"exec\",\"id\":4,\"cmd\":\"b\",\"ttl\":null,\"detach_mode\":false}\n");
}

TEST(RemoteExecCommand, WithoutAnInstalledProtocolEveryCommandFails) {
  // The installed protocol is shared by the process, so a test that installs one and leaves it
  // there would break this one.
  ASSERT_EQ(installed_protocol(), nullptr);
  auto tool = quorl::tool::make_tool_dyn(RemoteExecCommand{});
  EXPECT_EQ(tool->name(), "exec_command");
  struct Case {
    const char* arguments;
    const char* error;
  };
  // The blank command fails for being empty although no protocol is installed either, so that
  // check comes first. The last case passes the arguments as an array, by position.
  const std::vector<Case> cases = {
      {R"({"cmd":"   "})", "remote exec_command error: cmd must not be empty"},
      {R"({"cmd":"ls","ttl":5,"detach_mode":true})",
       "remote exec_command error: terminal protocol is not initialized"},
      {R"(["ls",null,false,true])",
       "remote exec_command error: terminal protocol is not initialized"},
  };
  for (const auto& c : cases) {
    auto result = tool->call(c.arguments, {});
    ASSERT_FALSE(result.has_value()) << c.arguments;
    // The message only has to contain the error, which leaves room for text that the tool layer
    // puts around it.
    EXPECT_NE(result.error().to_string().find(c.error), std::string::npos)
        << result.error().to_string();
  }
  // Without cmd the arguments cannot be parsed, so neither of the errors above is reached.
  auto missing = tool->call(R"({"ttl":5})", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("missing field `cmd`"), std::string::npos);
}

TEST(RemoteExecCommand, DefinitionListsItsParametersInOrder) {
  const auto def = RemoteExecCommand{}.definition("ignored");
  EXPECT_EQ(def.name, "exec_command");
  EXPECT_TRUE(def.description.starts_with("Execute a shell command inside the Terminal-Bench"));
  // Compared as dumped text, so the order of the properties counts as well as their content.
  EXPECT_EQ(
      def.parameters.dump(),
      R"({"type":"object","properties":{"cmd":{"type":"string","description":"Shell command to run in the task container."},"ttl":{"type":"integer","minimum":1,"description":"Timeout in seconds when not detached. Defaults to the Harbor environment timeout."},"detach_mode":{"type":"boolean","description":"Run the command in the background and return immediately. Defaults to false.","default":false},"is_destructive":{"type":"boolean","description":"Set true for destructive commands. Benchmark runs auto-approve commands.","default":false}},"required":["cmd"]})");
}

}  // namespace
}  // namespace korvane::benchmark::terminal
