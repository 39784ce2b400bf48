#pragma once

// Small tools for the tool, agent and prompt-loop tests.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "completion/request.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "tool/tool.hpp"

namespace quorl::testing {

struct AddArgs {
  std::int64_t a = 0;
  std::int64_t b = 0;
};
constexpr auto json_fields(const AddArgs*) {
  return json::record("AddArgs", json::field("a", &AddArgs::a), json::field("b", &AddArgs::b));
}

struct AddOutput {
  std::int64_t sum = 0;
  std::string note;
};
constexpr auto json_fields(const AddOutput*) {
  return json::record("AddOutput", json::field("sum", &AddOutput::sum),
                      json::field("note", &AddOutput::note));
}

// Adds two integers and counts its runs; fails with its own text when asked to add 13.
template <const char* Name>
struct AddTool {
  static constexpr std::string_view NAME = Name;
  using Args = AddArgs;
  using Output = AddOutput;
  using Error = std::string;

  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  completion::ToolDefinition definition(std::string prompt) const {
    return completion::ToolDefinition{std::string(NAME), "Adds a and b. " + prompt,
                                      json::Value{{"type", "object"}}};
  }

  tl::expected<Output, Error> call(Args args, std::stop_token) const {
    runs->fetch_add(1);
    if (args.b == 13) return tl::unexpected(std::string("boom"));
    return Output{args.a + args.b, "Σ ok"};
  }
};

inline constexpr char kAdd[] = "add";
inline constexpr char kOther[] = "other";
using Add = AddTool<kAdd>;

struct EchoArgs {
  std::string text;
};
constexpr auto json_fields(const EchoArgs*) {
  return json::record("EchoArgs", json::field("text", &EchoArgs::text));
}

// Returns its text argument unchanged, as a plain text output.
struct Echo {
  static constexpr std::string_view NAME = "echo";
  using Args = EchoArgs;
  using Output = std::string;
  using Error = std::string;

  completion::ToolDefinition definition(std::string) const {
    return completion::ToolDefinition{"echo", "Echoes text.", json::Value::object()};
  }
  tl::expected<Output, Error> call(Args args, std::stop_token) const { return args.text; }
};

// Where Blocking calls wait: a test sees how many calls are inside and releases them.
struct Gate {
  std::mutex mutex;
  std::condition_variable_any changed;
  int inside = 0;
  int entered = 0;
  bool released = false;
};

// Blocks until released or until its stop token is requested.
struct Blocking {
  static constexpr std::string_view NAME = "block";
  using Args = json::Value;
  using Output = std::string;
  using Error = std::string;

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  completion::ToolDefinition definition(std::string) const {
    return completion::ToolDefinition{"block", "Waits.", json::Value::object()};
  }
  tl::expected<Output, Error> call(Args, std::stop_token stop) const {
    std::unique_lock lock(gate->mutex);
    ++gate->inside;
    ++gate->entered;
    gate->changed.notify_all();
    bool released = gate->changed.wait(lock, stop, [&] { return gate->released; });
    --gate->inside;
    gate->changed.notify_all();
    if (!released) return tl::unexpected(std::string("stopped"));
    return std::string("released");
  }
};

}  // namespace quorl::testing
