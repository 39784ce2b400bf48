#pragma once
// The static table of languages that code intelligence serves. Everything that differs between
// languages is data here; the rest of code intelligence is written once against LanguageConfig.
// The table is immutable and may be read from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "modules/lsp/text_position.hpp"

namespace korvane::lsp {

// How the diagnostics a server gives after an edit are known to be about that edit, and not about
// an earlier text: a server's silence never says so, since any server may publish late.
enum class EditAnswer {
  // Each publication names the document version it was computed for (gopls, pyright,
  // rust-analyzer): one for the edit's version, or a later one, answers the edit.
  kVersionedPublication,
  // Publications name no version, but the server publishes after every change it reads, and drops
  // its work on the older text when it reads one (intelephense): the first publication after it
  // has read the edit answers it.
  kPublicationAfterReading,
  // typescript-language-server names no version and publishes once per tsserver pass, only when
  // that pass's list changed, so nothing it publishes can be tied to a change: tsserver's own
  // diagnostics requests, forwarded after the change, answer the edit.
  kTsserverRequest,
};

struct LanguageConfig {
  std::string_view id;
  std::string_view display_name;
  std::string_view install_hint;
  std::span<const std::string_view> extensions;
  std::string_view command;
  std::span<const std::string_view> args;
  std::span<const std::string_view> entry_files;
  std::span<const std::string_view> source_dirs;
  std::span<const std::string_view> markers;
  // Language identifier sent with didOpen for a document URI.
  std::string_view (*language_id)(std::string_view uri);
  // Whether a source file is left out of symbol indexing; looks only at the last path component.
  bool (*skip_file)(const std::filesystem::path& path);
  std::chrono::seconds warmup_budget;
  std::chrono::seconds diagnostics_wait;
  std::chrono::seconds request_timeout;
  // Directories the language's own tools never build from (Go's testdata): not indexed.
  std::span<const std::string_view> skipped_dirs;
  // What the server logs as an error once it can no longer serve though its process lives
  // (typescript-language-server whose tsserver died answers every request with nothing from
  // then on); empty when it has no such state.
  std::string_view stopped_notice;
  // Whether the server cannot serve without the processes it has started by the time it answers
  // initialize, and may never say when one of them ends: typescript-language-server's two
  // tsservers (once the syntax one has gone, what it routes there goes unanswered, and nothing is
  // logged). The end of any of them is the server's end. False where children come and go in
  // the normal course (gopls's go commands, pyright's helpers).
  bool needs_its_children;
  EditAnswer edit_answer;
  // Whether what the server publishes before the first work it announces ($/progress) has ended,
  // or while announced work goes on, may leave out what that work finds: intelephense publishes
  // an empty list as a file opens, then indexes the workspace and publishes the file's real list.
  // Only what it publishes with no announced work under way, once the work owed for what it was
  // last told has ended, answers an edit; a server that announces no work at all answers one
  // only once it has shown a list computed with its index (LspServer::complete_publication).
  bool publishes_before_indexing;
  // Which characters end a line in the positions the server sends. Where the server counts
  // U+2028 and U+2029 as line breaks and the protocol counts only CR and LF (kUnicode:
  // typescript-language-server hands tsserver a whole-text change as a range ending where the
  // protocol's count ends, which leaves a tail of the old text in tsserver's copy), a document
  // whose sent text holds one is closed and opened again instead of changed.
  LineBreaks line_breaks;
  // Files the server leaves out of its index however it is told of them, as git's wildmatch
  // patterns over the path below the root (its default exclusions, and what it skips itself):
  // it starts no work for a change to one, so it is told of none, and a change to one costs an
  // edit nothing.
  std::span<const std::string_view> unindexed_files = {};
  // Files larger than this it leaves out too; 0: no such limit.
  std::uintmax_t max_indexed_bytes = 0;
  // Notifications of the server's own that say its work (indexing) began and ended, as $/progress
  // would (older intelephense sends "indexingStarted" and "indexingEnded" and no $/progress);
  // empty where it has none.
  std::string_view work_begins_notice = {};
  std::string_view work_ends_notice = {};
  // The field that marks, with true, the list the server publishes as a document closes
  // (intelephense's "isClear"): lists that come before it were made of the closed text.
  std::string_view cleared_list_mark = {};
  // What the server reads beyond the project's sources, which commands change (`composer
  // require`, `go get`, `pip install`), often where git ignores it: module and lock files by
  // their path below the root, folders of installed packages whose files of the row's extensions
  // it reads, and such folders that the project's own settings name. It is told of changes there
  // as of changed sources.
  std::span<const std::string_view> dependency_files = {};
  std::span<const std::string_view> dependency_folders = {};
  std::vector<std::filesystem::path> (*configured_dependency_folders)(
      const std::filesystem::path& root) = nullptr;
  // Which files below those folders the server reads; null: those of the row's extensions.
  bool (*is_dependency_file)(const std::filesystem::path& file) = nullptr;
  // Whether, when the project's settings configure no environment, the server takes its
  // packages from the interpreter it finds itself (pyright runs python3 from PATH): that
  // interpreter's site folders are watched too, by their entries.
  bool watches_default_interpreter = false;
  // The server's own configuration as it reads it at its start, in one comparable text; null
  // where the server takes a change to it up by itself. A change makes a new server start.
  std::optional<std::string> (*server_configuration)(const std::filesystem::path& root) = nullptr;
  // A workspace/executeCommand the server documents for taking in newly installed packages,
  // which it would otherwise read only seconds after it is told of them (pyright's library
  // watcher waits 5 s): sent when dependencies changed, before the edit that follows.
  std::string_view dependencies_command = {};

  bool counts_unicode_line_breaks() const { return line_breaks == LineBreaks::kUnicode; }
};

// typescript, go, php, python, rust: every caller that walks the table visits them in this order.
extern const std::array<LanguageConfig, 5> LANGUAGES;

// The text after the last "." of a file name; none without a dot or with only a leading one
// (".env").
std::optional<std::string_view> file_extension(std::string_view file_name);

// The row that claims the extension (given without its dot, ASCII case ignored), or null.
const LanguageConfig* lookup_by_extension(std::string_view extension);

// Whether the file name ends in one of the row's extensions (ASCII case ignored).
bool has_row_extension(const LanguageConfig& config, std::string_view file_name);

// Whether any of the markers exists directly in dir (symbolic links followed, directories count).
// Errors count as "not there".
bool dir_has_any_marker(const std::filesystem::path& dir,
                        std::span<const std::string_view> markers);

// Whether the project under root is one of the row's language: markers in the root, in
// src-tauri, or in a direct subdirectory of apps or packages.
bool project_has_language(const std::filesystem::path& root, const LanguageConfig& config);

}  // namespace korvane::lsp
