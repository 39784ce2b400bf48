#include "walk/wildmatch.hpp"

#include <string_view>

namespace korvane::walk {
namespace {

// git's matcher answers in three ways: besides no match, it can tell the caller that no
// shorter text can match (abort all) or that only a "**" further out can still help.
enum Result { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// Each "*" recurses once; a pattern is one line of an ignore file, so bound the depth rather
// than let a crafted line exhaust the stack.
constexpr int kMaxDepth = 1000;

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// ASCII classes as git's own ctype has them, independent of the locale.
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_print(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_xdigit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether c belongs to the named POSIX class; none for an unknown name.
int in_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return is_alnum(c);
  if (name == "alpha") return is_alpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return is_digit(c);
  if (name == "graph") return is_print(c) && !is_space(c);
  if (name == "lower") return is_lower(c);
  if (name == "print") return is_print(c);
  if (name == "punct") return is_print(c) && !is_alnum(c) && !is_space(c);
  if (name == "space") return is_space(c);
  if (name == "upper") return is_upper(c);
  if (name == "xdigit") return is_xdigit(c);
  return -1;
}

class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text, bool pathname)
      : pattern_(pattern), text_(text), pathname_(pathname) {}

  Result run() { return match(0, 0, 0); }

 private:
  // The byte at i, or 0 past the end, as the C original reads its strings.
  unsigned char p_at(size_t i) const {
    return i < pattern_.size() ? static_cast<unsigned char>(pattern_[i]) : 0;
  }
  unsigned char t_at(size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }
  bool slash_from(size_t t) const {
    return t < text_.size() && text_.find('/', t) != std::string_view::npos;
  }

  Result match(size_t p, size_t t, int depth) {
    if (depth > kMaxDepth) return kAbortAll;
    for (; p_at(p) != 0; ++t, ++p) {
      unsigned char p_ch = p_at(p);
      unsigned char t_ch = t_at(t);
      if (t_ch == 0 && p_ch != '*') return kAbortAll;
      switch (p_ch) {
        case '\\':
          p_ch = p_at(++p);
          if (t_ch != p_ch) return kNoMatch;
          continue;
        default:
          if (t_ch != p_ch) return kNoMatch;
          continue;
        case '?':
          if (pathname_ && t_ch == '/') return kNoMatch;
          continue;
        case '*': {
          bool match_slash;
          if (p_at(++p) == '*') {
            const size_t star_start = p - 1;
            while (p_at(++p) == '*') {
            }
            const bool after_boundary = star_start == 0 || p_at(star_start - 1) == '/';
            const bool before_boundary =
                p_at(p) == 0 || p_at(p) == '/' || (p_at(p) == '\\' && p_at(p + 1) == '/');
            if (after_boundary && before_boundary) {
              // "**/" may match no directory at all: try the rest right here first.
              if (p_at(p) == '/' && match(p + 1, t, depth + 1) == kMatch) return kMatch;
              match_slash = true;
            } else {
              match_slash = !pathname_;
            }
          } else {
            match_slash = !pathname_;
          }
          if (p_at(p) == 0) {
            // A trailing "**" takes everything; a trailing "*" only what has no slash.
            if (!match_slash && slash_from(t)) return kNoMatch;
            return kMatch;
          }
          if (!match_slash && p_at(p) == '/') {
            // One "*" before a slash takes the rest of this path component.
            const size_t slash = text_.find('/', t);
            if (slash == std::string_view::npos) return kNoMatch;
            t = slash;
            break;  // the slash itself is matched by the loop
          }
          for (;;) {
            if (t_ch == 0) break;
            if (!is_glob_special(p_at(p))) {
              // Skip ahead to the next byte that can start the literal that follows.
              const unsigned char literal = p_at(p);
              while ((t_ch = t_at(t)) != 0 && (match_slash || t_ch != '/')) {
                if (t_ch == literal) break;
                ++t;
              }
              if (t_ch != literal) return kNoMatch;
            }
            const Result matched = match(p, t, depth + 1);
            if (matched != kNoMatch) {
              if (!match_slash || matched != kAbortToStarStar) return matched;
            } else if (!match_slash && t_ch == '/') {
              return kAbortToStarStar;
            }
            t_ch = t_at(++t);
          }
          return kAbortAll;
        }
        case '[': {
          p_ch = p_at(++p);
          const bool negated = p_ch == '!' || p_ch == '^';
          if (negated) p_ch = p_at(++p);
          unsigned char prev_ch = 0;
          bool matched = false;
          do {
            if (p_ch == 0) return kAbortAll;
            if (p_ch == '\\') {
              p_ch = p_at(++p);
              if (p_ch == 0) return kAbortAll;
              if (t_ch == p_ch) matched = true;
            } else if (p_ch == '-' && prev_ch != 0 && p_at(p + 1) != 0 && p_at(p + 1) != ']') {
              p_ch = p_at(++p);
              if (p_ch == '\\') {
                p_ch = p_at(++p);
                if (p_ch == 0) return kAbortAll;
              }
              if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
              p_ch = 0;  // a range cannot start another range
            } else if (p_ch == '[' && p_at(p + 1) == ':') {
              const size_t name_start = p + 2;
              p = name_start;
              while ((p_ch = p_at(p)) != 0 && p_ch != ']') ++p;
              if (p_ch == 0) return kAbortAll;
              if (p == name_start || p_at(p - 1) != ':') {
                // No ":]": the "[" is an ordinary member of the set.
                p = name_start - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                prev_ch = p_ch;
                p_ch = p_at(++p);
                continue;
              }
              const int member = in_class(pattern_.substr(name_start, p - 1 - name_start), t_ch);
              if (member < 0) return kAbortAll;
              if (member) matched = true;
              p_ch = 0;
            } else if (t_ch == p_ch) {
              matched = true;
            }
            prev_ch = p_ch;
            p_ch = p_at(++p);
          } while (p_ch != ']');
          if (matched == negated || (pathname_ && t_ch == '/')) return kNoMatch;
          continue;
        }
      }
    }
    return t < text_.size() ? kNoMatch : kMatch;
  }

  std::string_view pattern_;
  std::string_view text_;
  bool pathname_;
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags) {
  // The C original ends both strings at their first NUL byte.
  pattern = pattern.substr(0, pattern.find('\0'));
  text = text.substr(0, text.find('\0'));
  return Matcher(pattern, text, flags == WildFlags::kPathname).run() == kMatch;
}

}  // namespace korvane::walk
