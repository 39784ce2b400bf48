/*
 * Compresses test bodies in memory and aborts the process when a codec fails, so callers need no
 * error path. The gzip and zlib variants share one deflate loop that pulls its input from a
 * callback, which lets the same loop take a whole text at once or a long run of zeros block by
 * block. Brotli goes through its one-shot encoder instead.
 */
#include "compressed.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace korvane::test_support {
namespace {

[[noreturn]] void compression_failed(const char* what) {
  std::cerr << "compressed: " << what << " failed\n";
  std::abort();
}

// Runs `feed(stream)` until it reports the input done, collecting the output.
template <class Feed>
std::string deflate_stream(int window_bits, Feed feed) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    compression_failed("deflateInit2");
  }
  std::string out;
  char buffer[1 << 16];
  for (bool last = false; !last;) {
    // `feed` sets next_in and avail_in, and returns true with the final block; that switches
    // deflate to Z_FINISH, which writes the trailer.
    last = feed(stream);
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A completely filled buffer may mean more output is pending, so deflate runs again before new
    // input replaces the old. After the last block the loop goes on until Z_STREAM_END.
    // Z_BUF_ERROR only means no progress was possible, so it is not treated as a failure.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) compression_failed("deflate");
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return out;
}

std::string deflate_text(std::string_view text, int window_bits) {
  return deflate_stream(window_bits, [&](z_stream& stream) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    return true;
  });
}

}  // namespace

// Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the zlib
// wrapper.
std::string gzip(std::string_view text) { return deflate_text(text, 15 + 16); }

std::string zlib_deflate(std::string_view text) { return deflate_text(text, 15); }

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // `size` goes in as the buffer's capacity and comes back as the encoded length, to which `out`
  // is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    compression_failed("BrotliEncoderCompress");
  }
  out.resize(size);
  return out;
}

std::string gzip_of_zeros(std::size_t size) {
  static const std::vector<char> zeros(1 << 20, '\0');
  std::size_t left = size;
  return deflate_stream(15 + 16, [&](z_stream& stream) {
    // For 2.5 MiB the blocks are 1, 1 and 0.5 MiB, the last one returning true; a size of 0 feeds
    // one empty block and still gives a complete stream.
    const std::size_t n = std::min(left, zeros.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(n);
    left -= n;
    return left == 0;
  });
}

}  // namespace korvane::test_support
