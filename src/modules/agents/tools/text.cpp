#include "modules/agents/tools/text.hpp"

#include <dlfcn.h>
#include <unicode/ucasemap.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "json/string_text.hpp"

namespace korvane::agents::tools {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid (the
// maximal invalid prefix is then one byte, which is what the replacement covers).
std::size_t valid_sequence(std::string_view s, std::size_t* invalid_len) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  *invalid_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    *invalid_len = i + 1;
  }
  return need;
}

}  // namespace

// The JSON module's check: the same rules, with plain ASCII taken eight bytes at a time.
bool is_valid_utf8(std::string_view bytes) { return quorl::json::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid;
  while (!bytes.empty()) {
    std::size_t n = valid_sequence(bytes, &invalid);
    if (n == 0) {
      // One replacement per maximal invalid prefix, as the standard recommends.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(invalid);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

namespace {

#define KORVANE_ICU_TEXT(x) KORVANE_ICU_TEXT2(x)
#define KORVANE_ICU_TEXT2(x) #x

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
    icu.open = reinterpret_cast<decltype(icu.open)>(::dlsym(lib, KORVANE_ICU_TEXT(ucasemap_open)));
    icu.close =
        reinterpret_cast<decltype(icu.close)>(::dlsym(lib, KORVANE_ICU_TEXT(ucasemap_close)));
    icu.to_lower = reinterpret_cast<decltype(icu.to_lower)>(
        ::dlsym(lib, KORVANE_ICU_TEXT(ucasemap_utf8ToLower)));
    if (icu.open == nullptr || icu.close == nullptr || icu.to_lower == nullptr) return std::nullopt;
    return icu;  // the library stays loaded for the life of the process
  }();
  return loaded ? &*loaded : nullptr;
}

#undef KORVANE_ICU_TEXT2
#undef KORVANE_ICU_TEXT

}  // namespace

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

}  // namespace korvane::agents::tools
