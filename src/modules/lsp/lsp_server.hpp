#pragma once
// One running language-server process for one project root and one language.
//
// A session starts it (spawn), keeps it in its server slot and stops it (shutdown); callers
// borrow a shared handle for one operation. All operations may be called from several threads
// at once. The process is killed when the last handle is dropped.
//
// Requests carry the caller's deadline and stop token; the protocol itself sets no limit, so
// callers pass the row's request_timeout (the default deadline waits for ever).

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
#include "modules/lsp/diagnostic.hpp"
#include "modules/lsp/json_rpc_client.hpp"
#include "modules/lsp/language_config.hpp"
#include "modules/lsp/log_line.hpp"
#include "process/child.hpp"

namespace korvane::lsp {

// The initialize handshake is bounded so that a server that never answers cannot hold its
// session's slot for ever; running out counts as a failed start. A session's first start may take
// longer (a cold node-based server loads for seconds), a later one has had its chance.
inline constexpr std::chrono::seconds kColdInitializeTimeout{30};
inline constexpr std::chrono::seconds kInitializeTimeout{10};
inline constexpr std::chrono::milliseconds kShutdownAnswerWait{500};
// How long a fresh server that has published must go without announcing new work before its
// first analysis counts as done.
inline constexpr std::chrono::milliseconds kFirstAnalysisSettle{500};
// How soon after being told of files (initialized, files changed on disk) a server that indexes
// them announces that work ($/progress begin): intelephense does within milliseconds, and not at
// all when the change touches nothing it indexes. Past this bound, no work is owed for it; a server
// that announced nothing by then announces no work at all.
inline constexpr std::chrono::seconds kWorkAnnounceBound{10};
inline constexpr std::chrono::seconds kFirstWorkWait{2};

class LspServer {
 public:
  using Clock = std::chrono::steady_clock;
  using Json = quorl::json::Value;

  // One publishDiagnostics as received. seq numbers the server's publications (of every
  // document) in the order they arrived, from 1.
  struct Publication {
    std::vector<Diagnostic> diagnostics;
    std::optional<int32_t> version;  // when the server said which document version it judged
    uint64_t seq = 0;
    // What the server had announced when it arrived: work begun so far, whether none went on, and
    // how many times it had been told of files by then.
    uint64_t work_begun = 0;
    bool idle = true;
    size_t told = 0;
  };

  // What open_or_save sent: the document version, and how many publications had arrived before
  // it was sent (none of them can be about it). sent is false when the server already had the
  // text: nothing went out, and version is the one it has.
  struct DocumentUpdate {
    int32_t version = 1;
    uint64_t published_before = 0;
    bool sent = true;
  };

  // Starts the executable with the row's arguments in root, runs the main loop and the
  // initialize handshake (its answer awaited for at most initialize_timeout), and prints
  // "lsp[{id}]: server ready for {root}". The error texts are those of a failed start; whatever was
  // started is killed. For a row that needs_its_children, the end of any child the server has
  // once it has answered initialize ends the main loop, with an error naming the child.
  static tl::expected<std::shared_ptr<LspServer>, std::string> spawn(
      const LanguageConfig& config, const std::filesystem::path& binary,
      const std::filesystem::path& root, LogLine log,
      Clock::duration initialize_timeout = kInitializeTimeout);

  ~LspServer();
  LspServer(const LspServer&) = delete;
  LspServer& operator=(const LspServer&) = delete;

  const LanguageConfig& config() const { return config_; }

  // Forgets the document's stored diagnostics, then opens it (version 1) or sends the whole text
  // as a change with the next version followed by a save (for a row that
  // counts_unicode_line_breaks(), a document whose text last sent holds U+2028 or U+2029 is closed
  // and opened with that version instead). Success means only that the messages were handed to the
  // main loop. A document already open with this very text is left as it is, unless
  // resend_unchanged: sending it again would only make the server analyse it again.
  tl::expected<DocumentUpdate, std::string> open_or_save(const std::string& uri,
                                                         std::string_view text,
                                                         bool resend_unchanged = false);

  // How many publications have arrived so far.
  uint64_t publication_count() const;
  // What has been heard from the server so far that could answer an edit: its publications, and
  // for a row whose edits are answered by requests (tsserver's), the answers it gave, late ones
  // included. A count that does not move says the server has been silent.
  uint64_t heard_count() const;
  // The server was told of changed dependencies (installed packages, module files): the next
  // edit's answer comes after the round that starts, however long a cold one takes.
  void note_dependencies_told();
  // An edit was answered after the tellings counted by dependency_tellings() at the time.
  void note_round_answered(uint64_t tellings);
  uint64_t dependency_tellings() const { return dependency_tellings_.load(); }
  // A telling of changed dependencies has not been answered by an edit yet.
  bool owes_dependency_round() const {
    return dependency_tellings_.load() > rounds_answered_.load();
  }

  // Whether any publication so far named the document version it was computed for: a server
  // that names versions has then analysed an open document.
  bool has_published_version() const;

  // Whether the server has announced no work ($/progress) and published no list of its own that
  // shows its index built: none of its lists can be known complete (complete_publication).
  bool hides_its_index() const;

  // The first publication for the document that accept takes, the latest one first and then
  // each new one as it arrives; none when the deadline passes, stop fires or the server can no
  // longer answer (the wait then ends at once).
  std::optional<Publication> wait_for_publication(
      const std::string& uri, const std::function<bool(const Publication&)>& accept,
      Clock::time_point deadline, std::stop_token stop = {});

  // A request every server answers once it has read what was sent before it: hover at the top
  // of the document. Whether an answer came (an error answer counts) before the deadline.
  bool probe(const std::string& uri, Clock::time_point deadline, std::stop_token stop = {});

  // The first publication for the document after the after-th that the server computed with its
  // index complete (complete_publication); none when the deadline passes, stop fires or the
  // server can no longer answer.
  std::optional<Publication> wait_for_indexed_publication(const std::string& uri, uint64_t after,
                                                          Clock::time_point deadline,
                                                          std::stop_token stop = {});

  // Waits while work the server announced goes on, and for at most kFirstWorkWait after its start
  // for the first it announces, so that what it is told next is indexed in a round of its own
  // (intelephense adds files it is told of while indexing to that round, and announces nothing
  // more). False when the deadline passes, stop fires or the server stops first.
  bool wait_while_indexing(Clock::time_point deadline, std::stop_token stop = {});

  // Waits for the round of work that the server's last telling of files owes: for at most
  // kFirstWorkWait for it to begin, then while it goes on. A server that has announced no work
  // yet is not waited for. Sent after that round, an edit is read with what the round indexed
  // (intelephense 1.10 reads an edit sent during the round against the index from before it).
  void wait_for_owed_work(Clock::time_point deadline, std::stop_token stop = {});

  // Waits until the server has finished its first analysis: it has published diagnostics and
  // none of the work it announced with $/progress is still going on, for kFirstAnalysisSettle
  // without new work. Once that has held it holds for good; false when the deadline passes (the
  // server is then not waited for again), stop fires or the server stops first.
  bool wait_for_first_analysis(Clock::time_point deadline, std::stop_token stop = {});

  // Whether a request of this kind has been answered by this server; until then it may still
  // be loading the project and is given the cold limits.
  bool has_answered(std::string_view kind) const;
  void note_answered(std::string_view kind);

  // The diagnostics the server publishes for the document within the wait; none when the wait
  // passes (or stop fires) first. An empty publication gives an empty list.
  std::optional<std::vector<Diagnostic>> wait_for_diagnostics(const std::string& uri,
                                                              Clock::duration timeout,
                                                              std::stop_token stop = {});

  // workspace/executeCommand with the command's arguments; its result as sent.
  tl::expected<Json, std::string> execute_command(const std::string& command, Json arguments,
                                                  Clock::time_point deadline,
                                                  std::stop_token stop = {});

  // Sends "textDocument/didClose" and forgets the document (its version, text and diagnostics),
  // so that the server reads the file from disk again; nothing when it is not open. With
  // awaits_cleared_list, the document's lists count again only from the one the server marks
  // "isClear" as it closes it (intelephense does), so that none made before can pass for its own.
  void close_document(const std::string& uri, bool awaits_cleared_list = false);

  // Whether open_or_save has run for the document since it was last closed.
  bool is_open(const std::string& uri) const;

  // The open documents with the content_hash of the text last sent for each.
  std::vector<std::pair<std::string, std::string>> open_documents() const;

  // textDocument/documentSymbol after open_or_save; null becomes an empty list.
  tl::expected<Json, std::string> document_symbols(
      const std::string& uri, std::string_view text,
      Clock::time_point deadline = Clock::time_point::max(), std::stop_token stop = {});
  // textDocument/references at the 1-based line and column after open_or_save; null becomes an
  // empty list.
  tl::expected<std::vector<Json>, std::string> references(
      const std::string& uri, std::string_view text, uint32_t line, uint32_t column,
      bool include_declaration, Clock::time_point deadline = Clock::time_point::max(),
      std::stop_token stop = {});
  // The same request for a document already sent, without sending it again.
  tl::expected<std::vector<Json>, std::string> request_references(
      const std::string& uri, uint32_t line, uint32_t column, bool include_declaration,
      Clock::time_point deadline = Clock::time_point::max(), std::stop_token stop = {});
  // workspace/symbol as flat symbol records; entries that carry no range are dropped.
  tl::expected<std::vector<Json>, std::string> workspace_symbol(
      const std::string& query, Clock::time_point deadline = Clock::time_point::max(),
      std::stop_token stop = {});

  // workspace/didChangeWatchedFiles with the given {uri, type} changes (1 created, 2 changed,
  // 3 deleted), so that the server reads those files from disk again.
  tl::expected<void, std::string> files_changed(Json changes);

  // When the server was started, by the file system's clock.
  std::filesystem::file_time_type started_at() const { return started_at_; }

  // The orderly stop: "shutdown" with its answer awaited for at most 500 ms, "exit", then the
  // main loop ends. Errors are ignored. The process lives until the last handle is dropped.
  void shutdown();

  // Whether the server has published diagnostics for any document yet; until then it may still
  // be loading (a cold pyright or tsserver takes seconds for its first analysis).
  bool has_published() const;

  // Whether the server has published diagnostics for the document since it was last closed: it
  // has analysed the file. Kept across later updates, after which a server may publish nothing
  // (typescript-language-server publishes only diagnostics that changed).
  bool has_analysed(const std::string& uri) const;

  // Whether the main loop still runs (false after shutdown, once the server's output ended or
  // once its process exited).
  bool running() const;

  // Whether the process has exited (its output may not have been seen to end yet).
  bool exited();

  // What the server said when it could no longer serve though its process lives (the row's
  // stopped_notice in an error it logged); none while it can.
  std::optional<std::string> cannot_serve() const;

  // A server that can still answer: its loop runs, its process lives and it has not said that it
  // can no longer serve.
  bool alive() { return running() && !exited() && !cannot_serve(); }

  // How many documents are open (open_or_save run, and not closed since).
  size_t open_document_count() const;

 private:
  // How the server's process ended, and the last lines it wrote to stderr, as " (exit status: 1;
  // the end of its stderr: \"…\")", for a start that failed because it went.
  std::string how_it_ended();
  // What the main loop's handlers share with the server. changed is signalled after every
  // publication, when announced work ends and when the server stops or can no longer serve.
  struct LoopState {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::map<std::string, std::vector<Diagnostic>> by_uri;  // keyed by normalised URI
    std::map<std::string, Publication> latest;              // the same keys, until closed
    uint64_t count = 0;                                     // publications so far
    bool versioned = false;                                 // a publication named its version
    std::set<std::string> working;  // $/progress tokens begun and not yet ended
    uint64_t work_begun = 0;        // $/progress begins so far
    // Each time the server was told of files it may index: when, the work begun by then, and
    // when work next began.
    struct Told {
      Clock::time_point at;
      uint64_t work_begun = 0;
      std::optional<Clock::time_point> next_begin;
    };
    std::vector<Told> told;
    struct SinceSent {
      // The document was closed and the list its close publishes (the row's cleared-list mark)
      // is still to come: lists before it count for nothing.
      bool awaits_cleared_list = false;
      int lists = 0;
    };
    // Publications for each document since it was last sent (opened or changed), by key.
    std::map<std::string, SinceSent> since_sent;
    // The first publication the server made of its own (a second list for a document with
    // nothing sent between), which shows its index built.
    std::optional<uint64_t> indexed_seq;
    bool first_analysis_done = false;
    bool stopped = false;  // the main loop has ended
    std::optional<std::string> cannot_serve;

    // Nothing more will come: the loop has ended or the server can no longer serve.
    bool ended() const { return stopped || cannot_serve.has_value(); }

    // Records that the server is being told of files (before the message goes out).
    void note_told();
    // Work the server announced began or ended (a $/progress token, or the row's own notices).
    // Take the lock themselves and wake whoever waits.
    void work_begins(const std::string& token);
    void work_ends(const std::string& token);
    // Whether p was computed with the server's index complete: no work went on when it arrived,
    // and the work owed for what the server was last told before it had begun (and so ended)
    // by then. Work is owed for kWorkAnnounceBound after the telling. A server that has announced
    // no work at all tells nothing of its index: only from the first list it made of its own
    // (indexed_seq) on is one known complete.
    bool complete_publication(const Publication& p, Clock::time_point now) const;
    // When a publication that is not complete now may become so (a bound running out).
    std::optional<Clock::time_point> next_judgement(Clock::time_point now) const;
  };

  LspServer(const LanguageConfig& config, process::Child child);

  // A request whose answer counts only while the server can serve: what one that has said it
  // can no longer serve answers is empty, not the answer, so that request fails with what it said.
  tl::expected<Json, std::string> ask(const std::string& method, Json params,
                                      Clock::time_point deadline, std::stop_token stop);

  // Notes whether the text just sent to the document holds U+2028 or U+2029. Needs
  // documents_mutex_.
  void note_line_breaks(const std::string& uri, std::string_view text);

  // Ends the main loop as soon as one of the server's current children ends (needs_its_children).
  void watch_children();

  // The main loop's handler of what the server notifies.
  static tl::expected<void, std::string> on_notification(LoopState& state,
                                                         const LanguageConfig& config,
                                                         const std::string& method,
                                                         const Json& params);

  const LanguageConfig& config_;
  process::Child child_;  // declared before client_: the loop stops before the pipes close
  std::shared_ptr<LoopState> state_;
  mutable std::mutex documents_mutex_;
  std::set<std::string> open_documents_;
  std::map<std::string, int32_t> versions_;
  std::map<std::string, std::string> sent_hashes_;  // content_hash of the text last sent
  std::set<std::string> unicode_breaks_;  // documents whose text last sent holds U+2028 or U+2029
  std::mutex child_mutex_;                // poll_exit keeps state
  mutable std::mutex answered_mutex_;
  std::set<std::string, std::less<>> answered_kinds_;
  std::vector<process::Fd> children_;  // pidfds the loop watches; declared before client_
  std::unique_ptr<JsonRpcClient> client_;
  const std::filesystem::file_time_type started_at_ = std::filesystem::file_time_type::clock::now();
  std::atomic<uint64_t> dependency_tellings_{0};
  std::atomic<uint64_t> rounds_answered_{0};
};

}  // namespace korvane::lsp
