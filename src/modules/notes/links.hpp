#pragma once

// Tags, wiki links and search of the notes store (storage.hpp's conventions hold here).
//
// A tag is the text after a '#' that stands at the start of a line or after a character other
// than an ASCII letter, digit, '_' or '/': one or more ASCII letters, digits, '_', '-' or '/',
// kept as written. A wiki-link target is the text of "[[target]]" or "[[target|alias]]", trimmed
// and lowercased (Unicode mapping); a target holding ']', '|' or '#' is no link. Lines inside
// fenced code blocks (``` or ~~~, indented or not) are not scanned.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "modules/notes/storage.hpp"

namespace korvane::notes::storage {

inline constexpr std::size_t kSearchLimit = 50;

// Distinct tags of `content`, sorted by bytes.
std::vector<std::string> extract_tags(std::string_view content);
// Distinct lowercased link targets of `content`, sorted by bytes.
std::vector<std::string> extract_wiki_links(std::string_view content);

// One row per element; an empty list prepares nothing. Existing rows are kept.
Result<void> write_tag_rows(db::Connection& conn, std::string_view note_id,
                            const std::vector<std::string>& tags);
Result<void> write_link_rows(db::Connection& conn, std::string_view note_id,
                             const std::vector<std::string>& targets);

// Every tag text with its number of rows, by tag ignoring the case of ASCII letters.
Result<std::vector<TagCount>> list_tags(db::Connection& conn);
// Notes with exactly this tag, most recently updated first.
Result<std::vector<NoteSummary>> list_notes_by_tag(db::Connection& conn, std::string_view tag);
// The other notes linking to this note's title; empty when the note does not exist.
Result<std::vector<Backlink>> list_backlinks(db::Connection& conn, std::string_view note_id);
// The most recently updated note whose title equals `title` ignoring ASCII case.
Result<std::optional<NoteSummary>> find_note_by_title(db::Connection& conn, std::string_view title);

// The FTS5 expression for a free-text query: each white-space separated word, double quotes
// removed, as a quoted prefix phrase ("word"*), joined with " OR ". Quoting keeps every FTS5
// operator in the query a plain word. Empty when no word is left.
std::string search_expression(std::string_view query);
// Best matches first, at most kSearchLimit, with "<mark>" snippets of the content. A query with
// no words runs no statement.
Result<std::vector<NoteSearchHit>> search_notes(db::Connection& conn, std::string_view query);

}  // namespace korvane::notes::storage
