/*
 * Extracts tags and wiki link targets from note text, writes them as rows, and reads notes back by
 * tag, backlink, title or full text. Both extractors go through scan, which passes over fenced
 * lines and collects captures in a set, so their results are sorted and hold no duplicates. Links
 * are stored by target title rather than note id, so list_backlinks has to look up the note's
 * title first. Database failures are returned as errors, while a missing note or an empty search
 * gives an empty result.
 */
#include "modules/notes/links.hpp"

#include <re2/re2.h>

#include <memory>
#include <set>
#include <utility>

#include "db/query.hpp"
#include "modules/notes/rows.hpp"
#include "text/unicode.hpp"

namespace korvane::notes::storage {
namespace {

using db::query_all;
using db::query_one;

const RE2& tag_regex() {
  static const RE2 pattern(R"((?:^|[^A-Za-z0-9_/])#([A-Za-z0-9_\-/]+))");
  return pattern;
}

// Group 1 is the target without its label: "[[Plan|the plan]]" gives "Plan". A target cannot
// contain "#", so "[[Plan#Step]]" does not match at all.
const RE2& wiki_link_regex() {
  static const RE2 pattern(R"(\[\[([^\]|#]+?)(?:\|[^\]]+)?\]\])");
  return pattern;
}

// Trimming lets an indented marker count, and text after it is allowed, as in "```cpp". The same
// test serves for the line that closes a block.
bool opens_fence(std::string_view line) {
  const std::string_view rest = quorl::text::trim_unicode_whitespace(line);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

// Calls `visit` with every line of `content` outside fenced code blocks. An unclosed fence hides
// the rest of the content.
template <class Visit>
void for_each_unfenced_line(std::string_view content, Visit visit) {
  bool fenced = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // next differs from end only when a line feed was found, so a carriage return is dropped as
    // part of CR LF but kept at the end of an unterminated last line.
    if (next != end && line.ends_with('\r')) line.remove_suffix(1);
    start = next;
    // Marker lines only switch the state and are never visited themselves, so a tag written after
    // the marker is not collected.
    if (opens_fence(line)) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) visit(line);
  }
}

// Capture group 1 of every successive non-overlapping match in `line`. The search goes on in
// the whole line, so '^' still means the line's start only.
template <class Add>
void for_each_capture(const RE2& pattern, std::string_view line, Add add) {
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos < line.size() && pattern.Match(line, pos, line.size(), RE2::UNANCHORED, groups, 2)) {
    add(std::string_view(groups[1].data(), groups[1].size()));
    // In "#a #b" the first match ends at 2, and the next one starts there with the space that must
    // precede the second "#". In "#a#b" only "a" is found, since no character is left before the
    // second "#".
    const std::size_t match_end =
        static_cast<std::size_t>(groups[0].data() - line.data()) + groups[0].size();
    // Matches are never empty, so the search always moves on.
    pos = match_end > pos ? match_end : pos + 1;
  }
}

template <class Add>
std::vector<std::string> scan(std::string_view content, const RE2& pattern, Add add) {
  std::set<std::string> found;
  for_each_unfenced_line(content, [&](std::string_view line) {
    for_each_capture(pattern, line, [&](std::string_view capture) { add(found, capture); });
  });
  return {found.begin(), found.end()};
}

// Prepares the statement once and runs it for each value, stopping at the first failure. It opens
// no transaction, so undoing the rows already written is up to the caller.
Result<void> write_rows(db::Connection& conn, std::string_view sql, std::string_view note_id,
                        const std::vector<std::string>& values) {
  if (values.empty()) return {};
  auto stmt = conn.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  for (const auto& value : values) {
    if (auto ok = stmt->execute(note_id, value); !ok) {
      return tl::unexpected(ok.error().to_string());
    }
  }
  return {};
}

}  // namespace

// Tags keep their case, so "#Work" and "#work" are two entries.
std::vector<std::string> extract_tags(std::string_view content) {
  return scan(content, tag_regex(),
              [](std::set<std::string>& found, std::string_view tag) { found.emplace(tag); });
}

std::vector<std::string> extract_wiki_links(std::string_view content) {
  return scan(content, wiki_link_regex(),
              [](std::set<std::string>& found, std::string_view target) {
                // "[[ Plan ]]" and "[[plan]]" both become "plan". A target of whitespace alone
                // matches the pattern, so it has to be dropped here.
                const std::string_view trimmed = quorl::text::trim_unicode_whitespace(target);
                if (!trimmed.empty()) found.insert(quorl::text::unicode_lowercase(trimmed));
              });
}

// Only adds rows: tags that have left the note's text keep theirs until something else deletes
// them.
Result<void> write_tag_rows(db::Connection& conn, std::string_view note_id,
                            const std::vector<std::string>& tags) {
  return write_rows(conn, "INSERT OR IGNORE INTO note_tags (note_id, tag) VALUES (?1, ?2)", note_id,
                    tags);
}

Result<void> write_link_rows(db::Connection& conn, std::string_view note_id,
                             const std::vector<std::string>& targets) {
  return write_rows(conn,
                    "INSERT OR IGNORE INTO note_links (source_id, target_title) VALUES (?1, ?2)",
                    note_id, targets);
}

Result<std::vector<TagCount>> list_tags(db::Connection& conn) {
  return query_all(
      conn, "SELECT tag, COUNT(*) FROM note_tags GROUP BY tag ORDER BY tag COLLATE NOCASE ASC",
      [](const db::Row& row) -> rows::Read<TagCount> {
        TagCount t;
        if (auto ok = rows::read_columns(row, 0, t.tag); !ok) return tl::unexpected(ok.error());
        auto count = row.int64(1);
        if (!count) return tl::unexpected(count.error());
        t.count = *count;
        return t;
      });
}

// Newest update first. The inner join leaves out tag rows whose note does not exist.
Result<std::vector<NoteSummary>> list_notes_by_tag(db::Connection& conn, std::string_view tag) {
  return query_all(conn,
                   "SELECT notes.id, notes.title, notes.folder_id, notes.updated_at FROM notes "
                   "JOIN note_tags ON note_tags.note_id = notes.id WHERE note_tags.tag = ?1 "
                   "ORDER BY notes.updated_at DESC",
                   rows::note_summary, tag);
}

Result<std::vector<Backlink>> list_backlinks(db::Connection& conn, std::string_view note_id) {
  auto title = query_one(
      conn, "SELECT title FROM notes WHERE id = ?1", [](const db::Row& row) { return row.text(0); },
      note_id);
  if (!title) return tl::unexpected(std::move(title.error()));
  // The query succeeded but no note has this id, which counts as having no backlinks rather than
  // as an error.
  if (!*title) return std::vector<Backlink>{};
  // DISTINCT lists a source note once, and the id test keeps a note that links to its own title
  // out of its backlinks.
  return query_all(
      conn,
      "SELECT DISTINCT notes.id, notes.title FROM note_links JOIN notes ON notes.id "
      "= note_links.source_id WHERE note_links.target_title = LOWER(?1) AND "
      "notes.id != ?2 ORDER BY notes.title COLLATE NOCASE ASC",
      [](const db::Row& row) -> rows::Read<Backlink> {
        Backlink b;
        if (auto ok = rows::read_columns(row, 0, b.source_id, b.source_title); !ok) {
          return tl::unexpected(ok.error());
        }
        return b;
      },
      **title, note_id);
}

// Several notes can share a title once case is ignored; the most recently updated one is chosen.
Result<std::optional<NoteSummary>> find_note_by_title(db::Connection& conn,
                                                      std::string_view title) {
  return query_one(conn,
                   "SELECT id, title, folder_id, updated_at FROM notes WHERE LOWER(title) = "
                   "LOWER(?1) ORDER BY updated_at DESC LIMIT 1",
                   rows::note_summary, title);
}

// Builds an FTS5 expression that matches notes holding at least one of the words, each as a
// prefix: the query plan "b gives "plan"* OR "b"*. Quoting makes words such as AND or NOT plain
// text instead of operators, and quotes inside a word are removed because they would end the
// phrase early. A word made only of quotes is skipped, so no empty phrase or stray OR appears.
std::string search_expression(std::string_view query) {
  std::string expression;
  for (std::string_view word : quorl::text::split_unicode_whitespace(query)) {
    std::string phrase;
    for (char c : word) {
      if (c != '"') phrase += c;
    }
    if (phrase.empty()) continue;
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    expression += phrase;
    expression += "\"*";
  }
  return expression;
}

Result<std::vector<NoteSearchHit>> search_notes(db::Connection& conn, std::string_view query) {
  const std::string expression = search_expression(query);
  // Reached when the query holds nothing but whitespace and quotes; the database is not asked.
  if (expression.empty()) return std::vector<NoteSearchHit>{};
  // Rows are joined by rowid, so an entry in notes_fts must carry the rowid of its note. The
  // snippet comes from the index's second column, as columns count from 0, and spans at most 12
  // tokens. Ordering by rank puts the best matches first, so the limit of 50 drops the weakest.
  return query_all(
      conn,
      "SELECT notes.id, notes.title, notes.folder_id, snippet(notes_fts, 1, "
      "'<mark>', '</mark>', '\u2026', 12) FROM notes_fts JOIN notes ON notes.rowid "
      "= notes_fts.rowid WHERE notes_fts MATCH ?1 ORDER BY rank LIMIT 50",
      [](const db::Row& row) -> rows::Read<NoteSearchHit> {
        NoteSearchHit h;
        if (auto ok = rows::read_columns(row, 0, h.id, h.title, h.folder_id, h.snippet); !ok) {
          return tl::unexpected(ok.error());
        }
        return h;
      },
      expression);
}

}  // namespace korvane::notes::storage
