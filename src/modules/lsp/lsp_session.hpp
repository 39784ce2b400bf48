#pragma once
// The language server of one project root and one language: started on first use, thrown away
// when its process or connection ends or it says it can no longer serve, and started afresh on a
// later use. Failed starts and servers found stopped between calls in a row put the next start
// off (RestartBackOff), so that a server that cannot run costs little, and an answered request
// ends the row; the language stays on for the whole run. A live server that is slow or quiet is
// kept: a request it does not answer in time is cancelled and fails alone. A server that stops
// while it serves a call is replaced and the call tried once more; stopping the fresh one too
// makes that call's error, and neither counts against the language.
//
// Thread-safe. While a server starts (initialize included) the slot is marked as starting, so
// concurrent first callers wait and then share the one server, each no longer than its own time
// allows; the slot's lock itself is held only for moments, never across a start, a request or a
// wait, so nothing else waits for a start. The symbol cache's lock is held for one lookup or one
// store only, never across a file read or a request, and never together with the slot's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "json/value.hpp"
#include "modules/lsp/command_runs.hpp"
#include "modules/lsp/diagnostic.hpp"
#include "modules/lsp/edit_diagnostics.hpp"
#include "modules/lsp/indexed_symbol.hpp"
#include "modules/lsp/language_config.hpp"
#include "modules/lsp/log_line.hpp"
#include "modules/lsp/lsp_server.hpp"
#include "modules/lsp/references.hpp"
#include "modules/lsp/symbol_search.hpp"
#include "modules/lsp/tracked_folders.hpp"
#include "walk/git_environment.hpp"

namespace korvane::lsp {

// How long diagnostics after an edit are awaited from a fresh server while it has published
// nothing yet, and how long a fresh server's first request of each kind may take. Its first
// analysis is part of its start: cold pyright and typescript-language-server took 9-10 s here,
// a replacement pyright on a 68-file package 5.5-6.4 s for its first documentSymbol, beyond the
// row's limits.
inline constexpr std::chrono::seconds kColdDiagnosticsWait{30};

// After this many edits in a row for which a live server gave nothing within the whole limit
// (nothing published, no answer), edits of its language are answered at once with the cause,
// until the server is heard from again. It is kept running: a slow server speaks in the end.
inline constexpr int kSilentEditsBeforeQuiet = 2;

// When a symbol tool call ends at the latest: it then answers with what it has.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// How long a session waits before it starts a server again after failures in a row (failed
// starts, servers found stopped between calls): the first failure is followed by a start at the
// next call, the second by first_wait, each further one by twice the wait before, up to
// longest_wait. The clock is the session's, so that tests can move it on.
inline constexpr std::chrono::seconds kFirstRestartWait{5};
inline constexpr std::chrono::seconds kLongestRestartWait{120};

struct RestartBackOff {
  std::chrono::milliseconds first_wait = kFirstRestartWait;
  std::chrono::milliseconds longest_wait = kLongestRestartWait;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

  // The wait before the next start after failures in a row.
  std::chrono::milliseconds wait_after(int failures) const;
};

// The waits of a session. Every freshly started server (a replacement too) gets the cold ones
// until it has answered: for diagnostics until it has published, for requests until it has
// answered one of that kind. The restart back-off bounds how often a server that never answers
// costs such a wait.
struct SessionWaits {
  std::chrono::milliseconds cold_diagnostics = kColdDiagnosticsWait;
  std::chrono::milliseconds cold_initialize = kColdInitializeTimeout;
  std::chrono::milliseconds initialize = kInitializeTimeout;
  // A request of a kind (document symbols, references, workspace symbols) the server has not
  // answered yet: a cold server answers it only after loading the project.
  std::chrono::milliseconds cold_request = kColdDiagnosticsWait;
  // Floors under the row's diagnostics_wait and request_timeout, the warm limits; the program
  // keeps the row's.
  std::chrono::milliseconds diagnostics{0};
  std::chrono::milliseconds request{0};
  RestartBackOff restart = {};
};

class LspSession {
 public:
  // commands says which commands have run in the project; without it every request looks for
  // source files changed on disk.
  LspSession(const LanguageConfig& config, std::filesystem::path root, std::filesystem::path binary,
             LogLine log, SessionWaits waits = {}, walk::GitEnvironment git = {},
             std::shared_ptr<CommandRuns> commands = nullptr);

  const LanguageConfig& config() const { return config_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& binary() const { return binary_; }

  // The running server, started first when the slot is empty; null when the start failed (the
  // failure is printed as "lsp[{id}]: spawn failed for {root}: {error}") or when the restart
  // back-off puts the start off (printed once per failure). A server in the slot that can no
  // longer answer is discarded first, as a failure, and replaced. The slot is waited for until
  // deadline at the latest (another call may be starting the server); with start_by_deadline a
  // start also ends by then (one cut short is no failure of the server's). Where it gives none
  // for those reasons, why says so; otherwise unavailable_reason() does.
  std::shared_ptr<LspServer> ensure_server(Deadline deadline = kNoDeadline,
                                           bool start_by_deadline = false,
                                           std::string* why = nullptr);

  // What a symbol tool answers when ensure_server gave none: "language server unavailable", and
  // after a failure, how many came in a row, the last one and when the next start is tried.
  std::string unavailable_reason() const;

  // Empties the slot and the symbol cache and stops the server that was in the slot; callers
  // still holding it keep the process alive until they let go.
  void drop_server();

  // For a server that stopped during a call: drop_server when it is still the one in the slot (a
  // caller that noticed late does not throw away its successor). Not a failure of the language:
  // the call is tried once more on a fresh server.
  void discard_server(const std::shared_ptr<LspServer>& failed);

  // Opens (or re-sends) one file on the given server, for the warm-up; the document URI, or none
  // when the file cannot be read below the root as UTF-8 text of at most 2097152 bytes, or the
  // server refused it.
  std::optional<std::string> try_open(const std::shared_ptr<LspServer>& server,
                                      const std::filesystem::path& path);

  // The file's fresh diagnostics after an edit (its complete new text), or why there are none:
  // those the server gives for the edit (await_edit_diagnostics), within the row's wait (the cold
  // wait until it has given an edit's diagnostics, if that is longer), counted from the call: a
  // server's start and a second try take from it. The server first hears
  // of the files changed on disk since it last saw them, as before references. A live server that
  // stays silent is kept; one that stops is discarded and the edit tried once more on a fresh one.
  EditDiagnosticsResult diagnostics_for(const std::filesystem::path& path, std::string_view text,
                                        std::stop_token stop = {});

  // --- Source files and their symbols -----------------------------------------------------

  // The language's source files under the root, in walk order: regular files with one of the
  // language's extensions (ASCII case ignored) that its skip_file keeps, found by the
  // gitignore-aware walk that leaves out every name is_skipped_dir_name rejects (a rejected
  // directory is not entered) unless it is a directory in which git tracks files, and the
  // directories the row's skipped_dirs name. A file whose path below the root is not UTF-8 cannot
  // be named to the model: it is left out, with one line per session "lsp[{id}]: skipped {path}:
  // file name is not UTF-8" (bytes that are not UTF-8 written as \xHH). The first error of the walk
  // fails the whole collection with its text. With with_skipped_files, also the files skip_file
  // leaves out of indexing (Go's tests).
  tl::expected<std::vector<std::filesystem::path>, std::string> collect_source_files(
      bool with_skipped_files = false) const;

  // A documentSymbol answer of either form as a symbol tree of the file known as label: a list
  // of document symbols keeps its nesting; a list of symbol-information entries gives nodes
  // without children (entries whose URI is no local file are dropped). The error is the
  // reader's text for an answer of neither form.
  tl::expected<std::vector<IndexedSymbolTree>, std::string> normalize_document_symbol_tree(
      const quorl::json::Value& answer, std::string_view label) const;

  // One symbol-information entry (of a flat documentSymbol or a workspace/symbol answer), its
  // path made relative to the root when it lies below it; none for an entry that cannot be read
  // or whose URI is no local file.
  std::optional<IndexedSymbol> indexed_symbol_from_symbol_information(
      const quorl::json::Value& entry) const;

  // The symbols of the file at path (read below the root: links followed only inside it), known
  // as label: from the cache when its entry's hash equals the hash of the file's text, otherwise
  // from the server, whose answer is then stored under label; a document opened only for this
  // is closed again once indexed. Fails with "{label}: ..." messages: metadata failed, not a
  // file, larger than 2097152 bytes, read failed (also for text that is not UTF-8), invalid file
  // URI, documentSymbol timed out after {ms}ms (skipped until the file changes), documentSymbol
  // not answered within the call's time limit, documentSymbol failed. A live server that is
  // slow on one file is given the cold limit for it, then the file is skipped and the server
  // kept: that is not a failure of the server. The file is not sent again in the session while
  // its modification time and size stay as they were. One whose process or connection ended is
  // discarded.
  tl::expected<SymbolCacheEntry, std::string> index_file_symbols(LspServer& server,
                                                                 std::string_view label,
                                                                 const std::filesystem::path& path,
                                                                 std::stop_token stop = {},
                                                                 Deadline deadline = kNoDeadline);

  // Whether the cache holds an entry under label whose hash equals the hash of the file's
  // current text; false when the file cannot be read.
  bool cache_is_fresh(std::string_view label, const std::filesystem::path& path);

  // Indexes every source file, one after another, labelled by its root-relative path; a file
  // that fails (a slow one too) is recorded in errors and the pass goes on, unless the server
  // stopped or the deadline passed: then the pass ends, saying how many files were left. Fails
  // only when the files cannot be collected.
  tl::expected<SymbolIndexSearch, std::string> index_project_symbols(
      LspServer& server, std::stop_token stop = {}, Deadline deadline = kNoDeadline);

  size_t symbol_cache_size() const;

  // --- Symbol search ----------------------------------------------------------------------

  // The session's symbols that match the query (at least 2 characters, already trimmed), best
  // first, at most limit; a kind is preferred, not required (apply_soft_kind_filter). When the
  // index had no file to offer because every file failed, the server's workspace/symbol answer
  // is scored instead. Fails with unavailable_reason(), the walk's error, or the fallback's
  // message. This and the reference and overview calls below are tried once more on a fresh
  // server when the server stopped during the call.
  tl::expected<SessionSymbolSearch, std::string> search_symbols(
      std::string_view query, const std::optional<std::string>& kind, size_t limit,
      std::stop_token stop = {}, Deadline deadline = kNoDeadline);

  // workspace/symbol on the server, after a warm-up when it has no document open yet. Fails with
  // "workspace/symbol timed out after {ms}ms" (the request is cancelled, the server kept) or
  // "workspace/symbol failed: {error}" (a server that stopped is discarded). Entries without a
  // local file are left out.
  tl::expected<std::vector<IndexedSymbol>, std::string> workspace_symbol_fallback(
      const std::shared_ptr<LspServer>& server, const std::string& query, std::stop_token stop = {},
      Deadline deadline = kNoDeadline);

  // Opens one source file per workspace root and waits, within the row's warm-up budget for all
  // of them, for their first diagnostics; reports only through log lines.
  void warm_up(const std::shared_ptr<LspServer>& server, std::stop_token stop = {},
               Deadline deadline = kNoDeadline);

  // Opens the first of the row's entry files under workspace_root that opens, else the first
  // source file found in one of its source directories; the URI opened, or none.
  std::optional<std::string> open_entrypoint(const std::shared_ptr<LspServer>& server,
                                             const std::filesystem::path& workspace_root);

  // --- References and overviews -----------------------------------------------------------

  // The declarations matching the query in this session's files (or only in the file filter, a
  // root-relative path), best first; with a kind, only symbols of that kind (ASCII case
  // ignored), with the files of the whole-project pass that could not be indexed. Fails with
  // "language server unavailable", the walk's error, the filter file's indexing message, or the
  // pass's last message when the call's time ran out or the server stopped during it.
  tl::expected<ReferenceTargets, std::string> resolve_reference_targets(
      std::string_view query, const std::optional<std::string>& kind,
      const std::optional<std::string>& filter, std::stop_token stop = {},
      Deadline deadline = kNoDeadline);

  // textDocument/references at the 1-based position of the root-relative path, with the target
  // symbol given or found at the position, at most limit references with their enclosing symbols
  // and context lines. A fresh server is first given the cold limit to finish its first analysis
  // (wait_for_first_analysis): its earlier answers leave out files it has not loaded. Fails with
  // "language server unavailable", "{path}: read failed: {error}", "{path}: invalid file URI",
  // "textDocument/references timed out after {ms}ms" (the request is cancelled, the server kept)
  // or "textDocument/references failed: {error}".
  tl::expected<PositionReferences, std::string> find_references_at_position(
      std::string_view path, const std::optional<SymbolMatch>& target, uint32_t line,
      uint32_t column, size_t limit, bool include_declaration, std::stop_token stop = {},
      Deadline deadline = kNoDeadline);

  // The innermost symbol of the root-relative file enclosing the 1-based position, or none; the
  // file's indexing message when it cannot be indexed.
  tl::expected<std::optional<IndexedSymbol>, std::string> symbol_at_position_with_server(
      LspServer& server, std::string_view path, uint32_t line, uint32_t column,
      std::stop_token stop = {}, Deadline deadline = kNoDeadline);

  // Where one location of a references answer is: its canonical path below the root, as the
  // tool names it, and its 1-based position; none when it is no file whose canonical path lies
  // below the root.
  std::optional<IndexedReference> locate_reference(const quorl::json::Value& location) const;

  // A located reference with the innermost symbol enclosing it and the lines around it.
  void index_reference_location(LspServer& server, IndexedReference& reference,
                                std::stop_token stop = {}, Deadline deadline = kNoDeadline);

  // The symbol tree of the root-relative file. Fails with "language server unavailable" or the
  // file's indexing message.
  tl::expected<std::vector<IndexedSymbolTree>, std::string> file_symbols_overview(
      std::string_view path, std::stop_token stop = {}, Deadline deadline = kNoDeadline);

  // Closes every open document of the server whose file no longer holds the text last sent (or
  // can no longer be read), so that the server answers from what is on disk now; except, when
  // given, the one about to be sent anew.
  void refresh_open_documents(LspServer& server, std::string_view except_uri = {});

  // Tells the server about every source file of the language created, changed or deleted on
  // disk since it last saw it (workspace/didChangeWatchedFiles): by a command such as sed, which
  // no server is told of. A server not seen before is told of the files changed since its start.
  // Documents open on the server are left out: it reads them from what they were sent; so are
  // except_uri (about to be sent) and the files the row says the server does not index, for
  // which it would start no work. The source files are looked at only for a server not seen
  // before and when a command may have changed some since the last look. What the server reads
  // beyond the sources (the row's dependency files) is told of alike; when some of it changed,
  // the row's dependencies command runs too, awaited until the deadline.
  // Whether the server was told of any change.
  bool sync_changed_files(const std::shared_ptr<LspServer>& server,
                          std::string_view except_uri = {}, Deadline deadline = kNoDeadline);

 private:
  class StartEnds;
  // Whether a server may be started now, and how long its initialize may take.
  struct StartPlan {
    bool may_start = false;
    std::chrono::milliseconds initialize{0};
    std::chrono::milliseconds limit{0};  // what an uncut start is given
  };
  // The steps of ensure_server. Waits, with the slot's lock, until no other call is starting a
  // server, no later than `deadline`; false (with why) when it is still starting.
  bool wait_for_no_start(std::unique_lock<std::mutex>& lock, Deadline deadline, std::string* why);
  // Takes a server out of the slot that has stopped or can no longer serve, as a failure. With
  // the slot's lock held.
  std::shared_ptr<LspServer> take_stopped_server_locked();
  // Takes a live server out of the slot whose own configuration changed since its start; no
  // failure. With the slot's lock held.
  std::shared_ptr<LspServer> take_reconfigured_server_locked();
  StartPlan plan_start(Deadline deadline, bool start_by_deadline, std::string* why) const;
  // The wait of the last silent edit when `server` gave nothing for the last edits in a row and
  // has been heard from no more since (its heard_count() is still `heard`); none otherwise.
  std::optional<std::chrono::milliseconds> quiet_wait(const std::shared_ptr<LspServer>& server,
                                                      uint64_t heard);
  // Forgets the silence, saying so when the server had become quiet; silence_mutex_ held.
  void end_silence_locked();
  // Counts an edit's outcome towards the server's silence: one that waited `wait` in vain while
  // the server's heard_count() stayed `heard` adds one, anything heard ends the row.
  void note_edit_outcome(const std::shared_ptr<LspServer>& server, EditOutcome outcome,
                         uint64_t heard, std::chrono::milliseconds wait, bool quiet);
  // Clears the symbol cache and stops a server taken out of the slot.
  void stop_server(std::shared_ptr<LspServer> server);
  // Starts a server as planned; null after a failed start, counted as a failure.
  std::shared_ptr<LspServer> start_server(const StartPlan& plan);

  // The bodies of the calls above, each tried at most twice.
  tl::expected<SessionSymbolSearch, std::string> search_symbols_once(
      std::string_view query, const std::optional<std::string>& kind, size_t limit,
      std::stop_token stop, Deadline deadline);
  tl::expected<ReferenceTargets, std::string> resolve_reference_targets_once(
      std::string_view query, const std::optional<std::string>& kind,
      const std::optional<std::string>& filter, std::stop_token stop, Deadline deadline);
  tl::expected<PositionReferences, std::string> find_references_at_position_once(
      std::string_view path, const std::optional<SymbolMatch>& target, uint32_t line,
      uint32_t column, size_t limit, bool include_declaration, std::stop_token stop,
      Deadline deadline);
  tl::expected<std::vector<IndexedSymbolTree>, std::string> file_symbols_overview_once(
      std::string_view path, std::stop_token stop, Deadline deadline);
  EditDiagnosticsResult diagnostics_once(const std::filesystem::path& path, std::string_view text,
                                         std::stop_token stop, LspServer::Clock::time_point began);

  // call(), and once more when it failed because the server stopped under it (a replacement is
  // started by the second call's ensure_server). When the fresh server stops under it too, the
  // call's error says so.
  template <class Result, class Call>
  Result retry_on_fresh_server(std::stop_token stop, const Call& call);

  // The time the server is given for a request of this kind: the cold limit until the server
  // has answered one of its kind, else the row's request_timeout.
  std::chrono::milliseconds request_limit(const LspServer& server, std::string_view kind) const;
  std::chrono::milliseconds warm_request_limit() const;

  // How long diagnostics are awaited from the server: the cold limit until it has given an edit's
  // diagnostics the row's way (a publication naming a version, any publication, an answer of
  // tsserver), else the row's diagnostics_wait.
  std::chrono::milliseconds diagnostics_limit(const LspServer& server) const;
  bool has_given_diagnostics(const LspServer& server) const;

  // discard_server for a server known by reference.
  void discard_server(const LspServer& failed);

  // A file's modification time and size (links followed); none when it cannot be read.
  struct FileStamp {
    std::filesystem::file_time_type modified;
    uintmax_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

  // Counts one failure in a row, saying when the next start is tried once the back-off puts it
  // off. Takes failures_mutex_.
  void count_failure(std::string reason);
  // Ends the row of failures: the server answered. Takes failures_mutex_.
  void note_server_answered();
  // How long until a start is allowed; zero when it is now. restart_delay takes failures_mutex_,
  // the other needs it.
  std::chrono::milliseconds restart_delay() const;
  std::chrono::milliseconds restart_delay_locked() const;

  const LanguageConfig& config_;
  const std::filesystem::path root_;
  const std::filesystem::path binary_;
  LogLine log_;
  const SessionWaits waits_;

  const walk::GitEnvironment git_;
  mutable TrackedFolders tracked_folders_;

  mutable std::mutex server_mutex_;
  std::condition_variable server_changed_;  // a start has ended
  bool starting_ = false;                   // a call is starting the server
  std::shared_ptr<LspServer> server_;
  // What the server in the slot read of its own configuration at its start (server_configuration).
  std::optional<std::string> server_configuration_;
  // Discarded after stopping during a call (discard_server).
  std::atomic<uint64_t> servers_lost_{0};
  mutable std::mutex failures_mutex_;
  int failures_ = 0;  // in a row
  std::chrono::steady_clock::time_point last_failure_at_;
  std::string last_failure_;

  // Edits in a row for which the server in the slot gave nothing within the whole limit: which
  // server, what had been heard from it then, and that limit. Never held across a wait.
  struct Silence {
    std::weak_ptr<LspServer> server;
    int edits = 0;
    uint64_t heard = 0;
    std::chrono::milliseconds wait{0};
  };
  std::mutex silence_mutex_;
  Silence silence_;

  mutable std::mutex skipped_names_mutex_;
  mutable std::set<std::string> skipped_names_;  // non-UTF-8 paths already reported

  // What the server last seen by sync_changed_files knows of each source file, by URI, and
  // which commands that look covered.
  const std::shared_ptr<CommandRuns> commands_;
  std::mutex seen_mutex_;
  std::weak_ptr<LspServer> seen_server_;
  std::map<std::string, FileStamp> seen_files_;
  std::set<std::string> seen_dependencies_;  // the URIs of seen_files_ that are dependency files
  // The site folders of the interpreter the server found itself (watches_default_interpreter),
  // asked when the server was first seen.
  std::vector<std::filesystem::path> interpreter_sites_;
  uint64_t commands_seen_ = 0;

  // Files a live server did not index within the cold limit, by absolute path, with the stamp
  // they had then: skipped at once, for the session, until they change.
  struct SlowFile {
    FileStamp stamp;
    std::chrono::milliseconds limit;
  };
  std::mutex slow_files_mutex_;
  std::map<std::string, SlowFile> slow_files_;

  mutable std::mutex symbol_cache_mutex_;
  std::map<std::string, SymbolCacheEntry, std::less<>> symbol_cache_;  // by file label
};

// The directories whose server projects the warm-up loads: root first, then every directory of
// root/apps and root/packages (links not followed) that holds a package.json, in listing order.
std::vector<std::filesystem::path> discover_workspace_roots(const std::filesystem::path& root);

// The first source file of the row found under dir, at most three directory levels below it,
// depth first, skipping directories is_skipped_dir_name rejects; none when there is none.
std::optional<std::filesystem::path> find_source_file(const std::filesystem::path& dir,
                                                      const LanguageConfig& config);

// Waits for the first diagnostics of each opened URI in turn, all within one budget, logging
// "lsp[{id}]: warm-up loaded|timed out on {uri} ({ms}ms)", then "warm-up complete ({ms}ms)", or
// "warm-up wait budget exhausted; {n} of {total} workspaces not loaded" when the budget ran out
// before a URI's turn.
void wait_for_all_loaded(LspServer& server, const std::vector<std::string>& uris,
                         std::chrono::milliseconds budget, const LogLine& log,
                         std::stop_token stop = {});

}  // namespace korvane::lsp
