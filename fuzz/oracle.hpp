// What every fuzz target shares: the oracle check and the input layout that lets the input choose
// where a byte stream is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::fuzz {

// A broken property aborts, so libFuzzer keeps the input as a crash and a replay test fails.
[[noreturn]] inline void fail(const char* what, const char* file, int line,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                             \
  do {                                                                       \
    if (!(cond)) ::korvane::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// An input that carries its own cut points: the first byte says how many piece lengths follow
// (at most 15), each a byte (0 counts as 1); the rest is the stream, cut into pieces of those
// lengths in turn. Without lengths the stream is one piece.
struct CutInput {
  std::string_view stream;
  std::vector<std::size_t> lengths;

  static CutInput from(const std::uint8_t* data, std::size_t size) {
    CutInput in;
    if (size == 0) return in;
    std::size_t n = data[0] % 16;
    std::size_t at = 1;
    for (; n > 0 && at < size; --n, ++at) in.lengths.push_back(data[at] == 0 ? 1 : data[at]);
    in.stream = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
    return in;
  }

  std::vector<std::string_view> pieces() const {
    std::vector<std::string_view> out;
    std::size_t at = 0, k = 0;
    while (at < stream.size()) {
      std::size_t len = lengths.empty() ? stream.size() : lengths[k++ % lengths.size()];
      out.push_back(stream.substr(at, len));
      at += out.back().size();
    }
    return out;
  }
};

}  // namespace korvane::fuzz
