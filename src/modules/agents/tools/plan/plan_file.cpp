/*
 * Names, writes out, parses and finds plan files, which are Markdown files with a small header
 * between "---" lines. `Frontmatter::render` and `Frontmatter::parse` are counterparts, and titles
 * pass through a quoting step that keeps each on one line. A lookup by id walks the plan directory
 * and parses candidates until the header's id matches, so the id in the file counts and not its
 * name. The remaining helpers make slugs, short ids, project-relative paths and timestamps.
 */
#include "modules/agents/tools/plan/plan_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "db/db_state.hpp"
#include "files/beneath.hpp"
#include "files/file_io.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace korvane::agents::tools::plan {

namespace fs = std::filesystem;

namespace {

// Spelled out as ranges so that the result does not depend on the locale and bytes of 0x80 and
// above are rejected.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void trim_trailing_hyphens(std::string& slug) {
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
}

// The writer quotes a title that a line-by-line reader could not give back as it is.
bool needs_quotes(std::string_view title) {
  // An empty title needs no quotes, and `front` and `back` may not be called on it. Edge spaces
  // need them because `parse` trims values, and a quote needs them because `unquoted` would strip
  // an enclosing pair.
  if (title.empty()) return false;
  if (title.front() == ' ' || title.back() == ' ') return true;
  return title.find_first_of(":\"\r\n") != std::string_view::npos;
}

// Inside the quotes a line break is written as "\n" or "\r", so a title can never end the
// header line it stands on (nor smuggle in header lines of its own).
std::string quoted_title(std::string_view title) {
  std::string out = "\"";
  for (char c : title) {
    switch (c) {
      // The backslash is escaped too; otherwise a title holding a literal backslash followed by
      // "n" would come back as a line break.
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Undoes `quoted_title` for a value enclosed in double quotes; any other value is returned as it
// is. A backslash before any other character stays as written.
std::string unquoted(std::string_view value) {
  // The length test keeps a lone quote, which is both first and last character, from counting as a
  // pair and making `size() - 2` wrap around.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      const char next = inner[i + 1];
      // NUL marks "not an escape" and is not among the decoded characters. A recognised pair is
      // consumed whole, so two backslashes followed by "n" give one backslash and an "n", not a
      // line break.
      const char decoded = next == 'n'                   ? '\n'
                           : next == 'r'                 ? '\r'
                           : next == '\\' || next == '"' ? next
                                                         : '\0';
      if (decoded != '\0') {
        out += decoded;
        ++i;
        continue;
      }
    }
    out += inner[i];
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  return quorl::text::trim_unicode_whitespace(text);
}

// Path components as a component-wise comparison sees them: no empty or "." components after
// the first.
std::vector<fs::path> components(const fs::path& path) {
  // Dropping the empty part makes "/p/" and "/p" equal, since a trailing slash yields an empty
  // last component. ".." is kept, and links are not resolved.
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!out.empty() && (part.empty() || part == ".")) continue;
    out.push_back(part);
  }
  return out;
}

// The whole file, or nothing when it is not a readable regular UTF-8 file. `dir` was opened
// without following links; the entry itself is not followed either.
std::optional<std::string> read_candidate(int dir, const char* name) {
  // `O_NONBLOCK` keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // on the opened descriptor then rejects it. Testing the descriptor and not the name means that
  // the file checked is the file read.
  process::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto info = files::stat_fd(fd.get());
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  auto text = files::read_utf8_fd(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Lowercases letters, keeps digits and turns each run of other bytes into one hyphen: "Fix: API
// v2!" becomes "fix-api-v2". A title without ASCII letters or digits becomes "plan".
std::string slugify(std::string_view title, std::size_t max_bytes) {
  std::string slug;
  bool separator_pending = false;
  for (unsigned char c : title) {
    // Bytes of a non-ASCII character are all >= 0x80, so each counts as a separator and a
    // character never yields more than the one "-" a separator run gives.
    if (is_ascii_alnum(c)) {
      // The hyphen is written only once another letter or digit follows, so leading and trailing
      // separators leave none.
      if (separator_pending) slug += '-';
      separator_pending = false;
      slug += quorl::text::ascii_lower(static_cast<char>(c));
    } else if (!slug.empty()) {
      separator_pending = true;
    }
  }
  trim_trailing_hyphens(slug);
  if (slug.empty()) return "plan";
  if (slug.size() > max_bytes) {
    // The slug is pure ASCII here, so a cut cannot split a character. It may land just after a
    // hyphen, hence the second trim: "my-plan" cut to 3 bytes is "my-", then "my".
    slug.resize(max_bytes);
    trim_trailing_hyphens(slug);
  }
  return slug;
}

// The part before the first hyphen: "3f2a-77" gives "3f2a". Without a hyphen `find` returns
// `npos`, and the whole id is kept.
std::string short_id(std::string_view id) { return std::string(id.substr(0, id.find('-'))); }

// Only the title is quoted; the other fields are written as they are and so must not contain line
// breaks. The blank line after the header is removed again by `parse`.
std::string Frontmatter::render() const {
  std::string out = "---\n";
  out += "id: " + id + "\n";
  out += "session_id: " + session_id + "\n";
  out += "title: " + (needs_quotes(title) ? quoted_title(title) : title) + "\n";
  out += "status: " + status + "\n";
  out += "created_at: " + created_at + "\n";
  out += "updated_at: " + updated_at + "\n";
  out += "---\n\n";
  out += body;
  return out;
}

// Accepts LF and CRLF delimiters. Lines without a colon and unknown keys are skipped, a repeated
// key takes its last value, and a missing `id` is an error.
tl::expected<Frontmatter, std::string> Frontmatter::parse(std::string_view text) {
  std::size_t start = 0;
  if (text.starts_with("---\n")) {
    start = 4;
  } else if (text.starts_with("---\r\n")) {
    start = 5;
  } else {
    return tl::unexpected(std::string("missing opening frontmatter delimiter"));
  }
  const std::string_view rest = text.substr(start);
  std::size_t close = rest.find("\n---\n");
  // The length of the delimiter with its leading and trailing line breaks, 5 for LF and 6 for
  // CRLF, so that the body starts right after it.
  std::size_t close_length = 5;
  if (close == std::string_view::npos) {
    close = rest.find("\n---\r\n");
    close_length = 6;
  }
  if (close == std::string_view::npos) {
    return tl::unexpected(std::string("missing closing frontmatter delimiter"));
  }
  std::string_view header = rest.substr(0, close);
  std::string_view body = rest.substr(close + close_length);
  while (body.starts_with('\n')) body.remove_prefix(1);

  Frontmatter out;
  while (true) {
    const std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    // The last header line has lost its "\n" to the delimiter, so a "\r" may remain on it;
    // trimming the value removes that one.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first colon only, so a time such as "10:30:00" stays whole in the value.
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view key = trimmed(line.substr(0, colon));
      std::string value = unquoted(trimmed(line.substr(colon + 1)));
      if (key == "id") {
        out.id = std::move(value);
      } else if (key == "session_id") {
        out.session_id = std::move(value);
      } else if (key == "title") {
        out.title = std::move(value);
      } else if (key == "status") {
        out.status = std::move(value);
      } else if (key == "created_at") {
        out.created_at = std::move(value);
      } else if (key == "updated_at") {
        out.updated_at = std::move(value);
      }
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  if (out.id.empty()) return tl::unexpected(std::string("frontmatter missing `id`"));
  out.body = std::string(body);
  return out;
}

// Returns the first match in directory order, which is unspecified. Files that cannot be read or
// parsed are skipped, so one damaged plan does not hide the others; failing to open the directory
// is an error.
tl::expected<FoundPlan, std::string> find_plan_by_id(const fs::path& project_root,
                                                     std::string_view id) {
  const fs::path dir_path = project_root / fs::path(kPlanDir);
  auto unreadable = [&](int err) {
    return tl::unexpected(
        fmt::format("read {}: {}", dir_path.string(), process::os_error_text(err)));
  };
  process::Fd root(::open(project_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return unreadable(errno);
  auto dir_fd = files::open_beneath(root.get(), fs::path(kPlanDir), O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return unreadable(dir_fd.error());
  // On failure `dir_fd` still owns the descriptor and closes it. On success the stream owns it, so
  // it must be released to avoid a double close; `closer` then closes the stream on every return.
  DIR* listing = ::fdopendir(dir_fd->get());
  if (listing == nullptr) return unreadable(errno);
  const int dir = dir_fd->release();  // owned by `listing` from here
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};

  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (fs::path(name).extension() != ".md") continue;
    auto text = read_candidate(dir, entry->d_name);
    if (!text) continue;
    auto parsed = Frontmatter::parse(*text);
    if (!parsed || parsed->id != id) continue;
    return FoundPlan{dir_path / fs::path(name), std::move(*parsed)};
  }
  return tl::unexpected(fmt::format("plan not found: {}", id));
}

// Compares whole components, so "/pq/a.md" is not taken to lie under "/p". With root "/p",
// "/p/docs/a.md" gives "docs/a.md"; a path outside the root is returned in full, as valid UTF-8.
std::string relative_plan_path(const fs::path& project_root, const fs::path& path) {
  const auto root_parts = components(project_root);
  const auto path_parts = components(path);
  bool under_root = root_parts.size() <= path_parts.size();
  for (std::size_t i = 0; under_root && i < root_parts.size(); ++i) {
    under_root = root_parts[i] == path_parts[i];
  }
  if (!under_root) return quorl::text::to_valid_utf8(path.native());
  std::string rest;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += path_parts[i].native();
  }
  std::string out = quorl::text::to_valid_utf8(rest);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Asks the database for the time, which SQLite gives in UTC as "YYYY-MM-DD HH:MM:SS". A missing
// state, a failed query and an empty result each become an error message.
tl::expected<std::string, std::string> sqlite_now(const app::AppHandle& app) {
  auto* state = app.try_state<db::DbState>();
  if (state == nullptr) return tl::unexpected(std::string("DbState unavailable"));
  // Declared before the statement, so the statement is destroyed while the lock is still held.
  auto conn = state->lock();
  auto stmt = conn->prepare("SELECT datetime('now')");
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  auto row = stmt->query_row([](const db::Row& r) { return r.text(0); });
  if (!row) return tl::unexpected(row.error().to_string());
  if (!*row) return tl::unexpected(std::string("Query returned no rows"));
  return std::move(**row);
}

}  // namespace korvane::agents::tools::plan
