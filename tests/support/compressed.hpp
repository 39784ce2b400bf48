// Bodies in the content encodings a web server may send, for the tests of the web tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::test_support {

// `text` as a gzip stream, a zlib ("deflate" in HTTP) stream, or a Brotli stream.
std::string gzip(std::string_view text);
std::string zlib_deflate(std::string_view text);
std::string brotli(std::string_view text);

// A gzip stream of `size` zero bytes, made without holding them: about a thousandth of `size`.
std::string gzip_of_zeros(std::size_t size);

}  // namespace korvane::test_support
