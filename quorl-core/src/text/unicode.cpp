#include "text/unicode.hpp"

#include <dlfcn.h>
#include <unicode/ucasemap.h>
#include <unicode/uvernum.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "text/utf8.hpp"

namespace quorl::text {
namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  std::size_t end = i;
  const auto cp = decode_utf8(s, end);
  return cp && is_white_space(*cp) ? end - i : 0;
}

#define QUORL_ICU_TEXT(x) QUORL_ICU_TEXT2(x)
#define QUORL_ICU_TEXT2(x) #x

// The ICU case mapping, loaded on the first call: only the tasks query and the note links
// lowercase, and loading ICU with its data library at start cost every run time before its
// first request. The names are ICU's versioned entry points of the headers we build with.
struct IcuCaseMapping {
  decltype(&ucasemap_open) open = nullptr;
  decltype(&ucasemap_close) close = nullptr;
  decltype(&ucasemap_utf8ToLower) to_lower = nullptr;
};

const IcuCaseMapping* icu_case_mapping() {
  static const std::optional<IcuCaseMapping> loaded = []() -> std::optional<IcuCaseMapping> {
    void* lib = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::nullopt;
    IcuCaseMapping icu;
    icu.open = reinterpret_cast<decltype(icu.open)>(::dlsym(lib, QUORL_ICU_TEXT(ucasemap_open)));
    icu.close = reinterpret_cast<decltype(icu.close)>(::dlsym(lib, QUORL_ICU_TEXT(ucasemap_close)));
    icu.to_lower = reinterpret_cast<decltype(icu.to_lower)>(
        ::dlsym(lib, QUORL_ICU_TEXT(ucasemap_utf8ToLower)));
    if (icu.open == nullptr || icu.close == nullptr || icu.to_lower == nullptr) return std::nullopt;
    return icu;  // the library stays loaded for the life of the process
  }();
  return loaded ? &*loaded : nullptr;
}

#undef QUORL_ICU_TEXT2
#undef QUORL_ICU_TEXT

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 3 bytes for any white space).
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) words.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

std::string unicode_lowercase(std::string_view text) {
  const IcuCaseMapping* icu = icu_case_mapping();
  if (icu == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(icu->close)> map(icu->open("", 0, &status), icu->close);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t needed = icu->to_lower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(needed), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(needed));
    return out;
  }
  return std::string(text);
}

}  // namespace quorl::text
