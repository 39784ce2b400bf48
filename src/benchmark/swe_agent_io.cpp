#include "benchmark/swe_agent_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <tuple>

#include "json/dump.hpp"
#include "json/read.hpp"
#include "json/string_text.hpp"
#include "process/os_error.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark {
namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

// The result's compact JSON text, handed to `emit` in pieces of about kPiece bytes; the same
// bytes as dumping the record's JSON value, whose members are all strings. Stops at the first
// piece `emit` refuses.
tl::expected<void, std::string> emit_output(
    const SweAgentOutput& output,
    const std::function<tl::expected<void, std::string>(std::string_view)>& emit) {
  std::string buffer;
  buffer.reserve(kPiece + 64);
  auto flush = [&]() -> tl::expected<void, std::string> {
    auto sent = emit(buffer);
    buffer.clear();
    return sent;
  };
  tl::expected<void, std::string> result;
  char separator = '{';
  std::apply(
      [&](const auto&... field) {
        auto one = [&](std::string_view name, const std::string& text) {
          if (!result) return;
          buffer.push_back(separator);
          separator = ',';
          quorl::json::append_quoted(buffer, name);
          buffer.push_back(':');
          if (!quorl::text::is_valid_utf8(text)) {
            quorl::json::append_quoted(buffer, text);
          } else {
            buffer.push_back('"');
            for (std::size_t at = 0; at < text.size(); at += kPiece) {
              quorl::json::append_escaped_valid(buffer, std::string_view(text).substr(at, kPiece));
              if (buffer.size() >= kPiece) {
                if (result = flush(); !result) return;
              }
            }
            buffer.push_back('"');
          }
        };
        (one(field.name, output.*(field.member)), ...);
      },
      quorl::json::record_spec<SweAgentOutput>().fields);
  if (!result) return result;
  buffer.push_back('}');
  return flush();
}

// Writes all of `bytes` with as many write calls as the descriptor needs.
tl::expected<void, std::string> write_all_stdout(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected("write stdout failed: " + process::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

tl::expected<SweAgentInput, std::string> parse_swe_agent_input(std::string_view text) {
  constexpr std::string_view kPrefix = "invalid SWE agent input: ";
  // The reader's "EOF while parsing" says nothing of what was missing.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return tl::unexpected(std::string(kPrefix) +
                          "no task came on standard input; give one JSON record "
                          "{\"instance_id\", \"repo_path\", \"prompt\"}, as in "
                          "korvane-swe < task.json");
  }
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
  std::string text;
  text.reserve(output.instance_id.size() + output.patch.size() + output.final_text.size() + 64);
  (void)emit_output(output, [&](std::string_view piece) -> tl::expected<void, std::string> {
    text.append(piece);
    return {};
  });
  return text;
}

tl::expected<void, std::string> write_swe_agent_output(int fd, const SweAgentOutput& output) {
  auto written =
      emit_output(output, [fd](std::string_view piece) { return write_all_stdout(fd, piece); });
  if (!written) return written;
  return write_all_stdout(fd, "\n");
}

}  // namespace korvane::benchmark
