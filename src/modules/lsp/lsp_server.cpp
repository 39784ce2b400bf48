/*
 * Runs a language server as a child process and talks to it through a JsonRpcClient whose loop
 * calls back into handlers set up here. What the server notifies lands in on_notification, which
 * records it in the shared LoopState and signals its condition variable; the waiting methods sleep
 * on that variable and judge the recorded publications and work. Requests and document updates go
 * the other way, through client_. spawn completes the handshake before a caller gets a handle, and
 * a telling of files is recorded before its message goes out. Where documents_mutex_ and the
 * state's mutex are held together, documents_mutex_ is taken first.
 */
#include "modules/lsp/lsp_server.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/indexed_symbol.hpp"
#include "modules/lsp/protocol.hpp"
#include "process/descendants.hpp"
#include "process/os_error.hpp"
#include "text/utf8.hpp"

namespace korvane::lsp {
namespace {

using Json = LspServer::Json;

// didSave is declared because open_or_save follows a change with a save. The root travels only in
// workspaceFolders, as a single folder, while rootUri stays null.
Json initialize_params(const std::string& root_uri) {
  return Json{
      {"processId", nullptr},
      {"rootUri", nullptr},
      {"capabilities",
       {{"textDocument",
         {{"synchronization",
           {{"dynamicRegistration", false},
            {"willSave", false},
            {"willSaveWaitUntil", false},
            {"didSave", true}}},
          {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}},
          {"publishDiagnostics", {{"relatedInformation", false}}}}},
        // So that servers announce their loading and analysis, which a fresh server's answers
        // wait for.
        {"window", {{"workDoneProgress", true}}}}},
      {"workspaceFolders", Json::array({Json{{"uri", root_uri}, {"name", "root"}}})},
  };
}

// Tells a flat symbol record from the newer form, whose location may hold a uri alone. Each level
// is checked to be an object before the next is looked up; what the range contains is not checked.
bool has_range(const Json& symbol) {
  if (!symbol.is_object()) return false;
  const auto location = symbol.find("location");
  return location != symbol.end() && location->is_object() && location->contains("range");
}

// The protocol's MessageType of an error in window/logMessage.
constexpr int kLogMessageError = 1;

// A $/progress token as a map key: the protocol allows numbers and texts.
std::string progress_token(const Json& params) {
  // dump() keeps the two kinds of token apart: the number 1 becomes 1, the text "1" keeps its
  // quotes. Params without a token share the empty key.
  const auto token = params.find("token");
  return token == params.end() ? std::string() : token->dump();
}

}  // namespace

// Runs on the client's loop while callers wait on the same state, so the mutex is held for each
// change and released before waking them. Returning {} means the message was handled or ignored;
// an error is returned only for a publication that cannot be read.
tl::expected<void, std::string> LspServer::on_notification(LoopState& state,
                                                           const LanguageConfig& config,
                                                           const std::string& method,
                                                           const Json& params) {
  if (method == "textDocument/publishDiagnostics") {
    auto published = read_published_diagnostics(params);
    if (!published) return tl::make_unexpected(published.error());
    {
      std::lock_guard lock(state.mutex);
      std::string key = normalize_file_uri(published->uri);
      // The reference stays valid while the other maps change, and a document seen for the first
      // time starts with no lists and nothing awaited.
      LoopState::SinceSent& since_sent = state.since_sent[key];
      if (since_sent.awaits_cleared_list) {
        // Owed the list the close publishes, which the row's mark names: any before it was made
        // of the text closed, however late it comes, and shows nothing of the index.
        const auto mark = config.cleared_list_mark.empty()
                              ? params.end()
                              : params.find(std::string(config.cleared_list_mark));
        // A row without a mark cannot name the list it waits for, so the first list to arrive ends
        // the wait. Otherwise only a mark that is exactly true does; a missing or false one leaves
        // the document waiting, and its lists uncounted.
        if (config.cleared_list_mark.empty() || (mark != params.end() && *mark == true)) {
          since_sent = LoopState::SinceSent{};
        }
      } else if (++since_sent.lists >= 2 && !state.indexed_seq) {
        // A second list for a document that was sent nothing since the first is the server's
        // own doing: made once its index was built (intelephense publishes for its open
        // documents then).
        state.indexed_seq = state.count + 1;
      }
      // Copied here because the original is moved into latest just below. The two maps differ in
      // life: open_or_save clears by_uri for a new answer, while latest stays until the document
      // is closed.
      state.by_uri[key] = published->diagnostics;
      state.versioned = state.versioned || published->version.has_value();
      // Braced initialisers are evaluated in order, and all of them under the lock, so seq, the
      // work counters and the number of tellings describe one moment. complete_publication relies
      // on that snapshot later, when the live state has moved on.
      state.latest[std::move(key)] = Publication{std::move(published->diagnostics),
                                                 published->version,
                                                 ++state.count,
                                                 state.work_begun,
                                                 state.working.empty(),
                                                 state.told.size()};
    }
    state.changed.notify_all();
  } else if (method == "$/progress" && params.is_object()) {
    const auto value = params.find("value");
    // Progress without a usable value is ignored rather than reported as an error. Kinds other
    // than begin and end, such as report, change nothing either.
    if (value == params.end() || !value->is_object()) return {};
    const std::string kind = value->value("kind", "");
    if (kind == "begin") state.work_begins(progress_token(params));
    if (kind == "end") state.work_ends(progress_token(params));
  } else if (!config.work_begins_notice.empty() && method == config.work_begins_notice) {
    // Work the server announces in a notification of its own (older intelephense): one token.
    state.work_begins(std::string(config.work_begins_notice));
  } else if (!config.work_ends_notice.empty() && method == config.work_ends_notice) {
    // Ends the token under the begin notice's name, since that is the key work_begins stored; the
    // end notice's own name would erase nothing and leave the server busy for good.
    state.work_ends(std::string(config.work_begins_notice));
  } else if (method == "window/logMessage" && !config.stopped_notice.empty() &&
             params.is_object() && params.value("type", 0) == kLogMessageError) {
    const std::string message = params.value("message", "");
    // Other errors the server logs are ordinary ones; only a message containing the row's notice
    // means it can no longer serve.
    if (message.find(config.stopped_notice) == std::string::npos) return {};
    {
      std::lock_guard lock(state.mutex);
      // Nothing clears this again, so from here on ended() holds, waits finish early and ask()
      // turns answers into this message.
      state.cannot_serve = message;
    }
    state.changed.notify_all();
  }
  return {};
}

// A token begun twice is held once in working but counted twice in work_begun, which therefore
// tells that something new began even when the set looks the same.
void LspServer::LoopState::work_begins(const std::string& token) {
  {
    std::lock_guard lock(mutex);
    working.insert(token);
    ++work_begun;
    const auto now = Clock::now();
    // Every telling still without a begin gets this one, so a single round can answer several
    // tellings. An entry that already has its begin keeps it: only the first after the telling
    // matters.
    for (auto& entry : told) {
      if (!entry.next_begin) entry.next_begin = now;
    }
  }
  changed.notify_all();
}

void LspServer::LoopState::work_ends(const std::string& token) {
  {
    std::lock_guard lock(mutex);
    // Erasing a token that was never begun does nothing, so a stray end is harmless to the
    // bookkeeping.
    working.erase(token);
  }
  changed.notify_all();
}

// Does not lock: the caller holds the mutex. It must run before the message is sent, or work the
// server begins at once would be counted as begun before the telling and the telling would seem
// unanswered.
void LspServer::LoopState::note_told() {
  told.push_back(Told{Clock::now(), work_begun, std::nullopt});
}

// Judges p by the last telling that preceded its arrival, not by the latest one, using the
// counters p carries. The caller holds the mutex and passes now, because the verdict can turn from
// false to true merely with time.
bool LspServer::LoopState::complete_publication(const Publication& p, Clock::time_point now) const {
  if (!p.idle) return false;
  // It arrived before the server was told of any files, so no work was owed for it.
  if (p.told == 0) return true;
  if (work_begun == 0) {
    // A server that announces no work says nothing of its index, nor of the work a telling
    // starts: a list is known complete from the first it showed to be made with its index on.
    return indexed_seq && p.seq >= *indexed_seq;
  }
  // p.told counts tellings, so the last one before p is at p.told - 1. Example: with p.told 2 the
  // entry is told[1]; if that holds work_begun 3 and p carries 4, a round began in between, and p
  // being idle means it was over.
  const Told& last = told[p.told - 1];
  // Work began after the telling, and none went on when it arrived: that work had ended.
  if (p.work_begun > last.work_begun) return true;
  // It came before the work owed began: computed without what that work indexes. Work that
  // began past the bound is no answer to the telling.
  if (last.next_begin) return *last.next_begin > last.at + kWorkAnnounceBound;
  // No work has begun yet. Until the bound has passed it may still come, so the list is not
  // complete for now, and next_judgement gives the time to ask again.
  return now >= last.at + kWorkAnnounceBound;
}

std::optional<LspServer::Clock::time_point> LspServer::LoopState::next_judgement(
    Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point at) {
    // Only times still ahead count: returning one already past would make the waiting loop wake at
    // once, over and over. At the very instant of the bound complete_publication already says yes,
    // so nothing is lost.
    if (at > now && (!next || at < *next)) next = at;
  };
  if (!told.empty() && !told.back().next_begin) consider(told.back().at + kWorkAnnounceBound);
  return next;
}

// The config is kept by reference and must outlive the server.
LspServer::LspServer(const LanguageConfig& config, process::Child child)
    : config_(config), child_(std::move(child)), state_(std::make_shared<LoopState>()) {}

LspServer::~LspServer() {
  // Stop the loop while the pipes are still open; child_ then kills and reaps the process group.
  client_.reset();
}

tl::expected<std::shared_ptr<LspServer>, std::string> LspServer::spawn(
    const LanguageConfig& config, const std::filesystem::path& binary,
    const std::filesystem::path& root, LogLine log, Clock::duration initialize_timeout) {
  process::Command command{binary.string(), {}, root};
  for (auto arg : config.args) command.args.emplace_back(arg);
  auto child = process::Child::spawn(
      command,
      process::StdioSetup{process::Stdio::kPipe, process::Stdio::kPipe, process::Stdio::kPipe});
  // Each failure from here on returns a text naming the step that failed, which is all the caller
  // learns of a failed start.
  if (!child) {
    return tl::make_unexpected(
        fmt::format("spawn {} failed: {}", binary.string(), child.error().to_string()));
  }
  if (!child->stdout_pipe()) return tl::make_unexpected(std::string("child has no stdout"));
  if (!child->stdin_pipe()) return tl::make_unexpected(std::string("child has no stdin"));

  // The child moves into the server before anything else can fail, so an early return destroys the
  // server, and with it the process. The constructor is private, which rules out make_shared.
  std::shared_ptr<LspServer> server(new LspServer(config, std::move(*child)));
  JsonRpcClient::Options options;
  // The client is given plain descriptors; the pipes stay owned by child_, which is why the loop
  // has to stop before child_ goes.
  options.read_fd = server->child_.stdout_pipe().get();
  options.write_fd = server->child_.stdin_pipe().get();
  options.stderr_fd = server->child_.stderr_pipe().get();
  options.exit_fd = server->child_.exit_fd();
  // The handlers share ownership of the state instead of pointing at the server, so they form no
  // cycle with it and the state lasts as long as the loop may call them.
  options.on_notification = [state = server->state_, &config](const std::string& method,
                                                              const Json& params) {
    return on_notification(*state, config, method, params);
  };
  options.on_request = [](const std::string& method, const Json&) -> std::optional<Json> {
    // Accepting the token is all it takes; its $/progress notifications follow.
    if (method == "window/workDoneProgress/create") return Json();
    return std::nullopt;
  };
  options.on_end = [log, id = std::string(config.id),
                    state = server->state_](const std::optional<std::string>& error) {
    {
      std::lock_guard lock(state->mutex);
      // Set under the lock so that a waiter cannot check the state, miss the change and then sleep
      // through the wake-up.
      state->stopped = true;
    }
    // Whoever waits on this server learns now, not at its deadline.
    state->changed.notify_all();
    if (error && log) log(fmt::format("lsp[{}]: mainloop ended: {}", id, *error));
  };
  auto client = JsonRpcClient::start(std::move(options));
  if (!client) return tl::make_unexpected(client.error());
  server->client_ = std::move(*client);

  const auto root_uri = file_uri_from_path(root);
  if (!root_uri) return tl::make_unexpected(fmt::format("invalid root path: {}", root.string()));
  // The deadline covers the whole wait for the answer. Progress and publications that arrive
  // meanwhile are already recorded, as the loop is running.
  auto initialized = server->client_->request("initialize", initialize_params(*root_uri),
                                              Clock::now() + initialize_timeout);
  if (!initialized) {
    // A server that went says why only in how it ended and in what it wrote to stderr.
    const std::string ended = server->client_->running() ? std::string() : server->how_it_ended();
    return tl::make_unexpected("initialize: " + initialized.error() + ended);
  }
  // typescript-language-server has started its tsservers by now.
  if (config.needs_its_children) server->watch_children();
  {
    std::lock_guard lock(server->state_->mutex);
    // The initialized message lets the server start on the root's files, so it counts as the first
    // telling. It is recorded first because the server may announce work before notify returns.
    server->state_->note_told();
  }
  if (auto sent = server->client_->notify("initialized", Json::object()); !sent) {
    return tl::make_unexpected("initialized: " + sent.error());
  }
  if (log) log(fmt::format("lsp[{}]: server ready for {}", config.id, root.string()));
  return server;
}

// Builds the text from the exit status and the last lines of stderr. Example: a tail of "a", an
// empty line, "  b ", "c" and "d" gives b / c / d: blank lines are dropped, the rest trimmed and
// the last three kept.
std::string LspServer::how_it_ended() {
  std::string text;
  // The loop may notice the end of the output before the process can be reaped, so the exit gets
  // half a second to show.
  if (const auto status = child_.wait_exit(Clock::now() + std::chrono::milliseconds(500))) {
    text += " (" + process::exit_status_text(*status);
  } else {
    text += " (it has not exited";
  }
  // Its last few lines, on one line.
  std::string tail = quorl::text::to_valid_utf8(client_->stderr_tail());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < tail.size();) {
    std::size_t end = tail.find('\n', at);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(at, end - at);
    at = end + 1;
    for (char& c : line) {
      // Tabs, carriage returns and other control characters would break the single line. The cast
      // keeps bytes of 0x80 and above, parts of UTF-8 characters, from being negative and taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    const auto first = line.find_first_not_of(' ');
    // The line held nothing but spaces. Past this point a non-space character exists, so both
    // trims below find one.
    if (first == std::string::npos) continue;
    line.erase(0, first);
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(std::move(line));
  }
  constexpr std::size_t kLines = 3;
  if (lines.size() > kLines) lines.erase(lines.begin(), lines.end() - kLines);
  if (!lines.empty())
    text += "; the end of its stderr: \"" + fmt::format("{}", fmt::join(lines, " / ")) + "\"";
  return text + ")";
}

// Settles what to send by comparing the text's hash with the one last sent, then opens or changes
// the document. published_before is read before the message goes out, so a publication with a
// higher seq arrived after that point.
tl::expected<LspServer::DocumentUpdate, std::string> LspServer::open_or_save(
    const std::string& uri, std::string_view text, bool resend_unchanged) {
  DocumentUpdate update;
  std::string hash = content_hash(text);
  std::unique_lock lock(documents_mutex_);
  // A server that has stopped gets the send, whose failure says why.
  if (const auto last = sent_hashes_.find(uri); !resend_unchanged && last != sent_hashes_.end() &&
                                                last->second == hash &&
                                                open_documents_.contains(uri) && running()) {
    update.sent = false;
    update.version = versions_.try_emplace(uri, 1).first->second;
    std::lock_guard state_lock(state_->mutex);
    update.published_before = state_->count;
    return update;
  }
  {
    std::lock_guard state_lock(state_->mutex);
    const std::string key = normalize_file_uri(uri);
    // Without this, wait_for_diagnostics would return the list of the previous text at once.
    // latest is kept on purpose, since has_analysed reads it.
    state_->by_uri.erase(key);
    // Lists made of the closed text may still come until the one its close marks.
    state_->since_sent[key].lists = 0;
    update.published_before = state_->count;
  }
  const std::string_view language_id = config_.language_id(uri);
  if (open_documents_.insert(uri).second) {
    lock.unlock();
    auto sent = client_->notify(
        "textDocument/didOpen",
        {{"textDocument",
          {{"uri", uri}, {"languageId", language_id}, {"version", 1}, {"text", text}}}});
    if (!sent) return tl::make_unexpected(sent.error());
    lock.lock();
    versions_[uri] = 1;
    sent_hashes_[uri] = std::move(hash);
    note_line_breaks(uri, text);
    return update;
  }
  // The change is queued under the lock, so concurrent saves go out in version order.
  int32_t& version = versions_.try_emplace(uri, 1).first->second;
  // The first change after opening goes out as version 2. At the largest int32_t the number stays
  // put, since a signed overflow would be undefined.
  if (version < std::numeric_limits<int32_t>::max()) ++version;
  update.version = version;
  tl::expected<void, std::string> changed;
  // unicode_breaks_ still describes the text sent before this one, the text a change would be
  // applied to. So removing the last such character still reopens the document, and the update
  // after that is an ordinary change.
  if (config_.counts_unicode_line_breaks() && unicode_breaks_.contains(uri)) {
    // Opened afresh, the server takes the text whole.
    changed = client_->notify("textDocument/didClose", {{"textDocument", {{"uri", uri}}}});
    if (changed) {
      changed = client_->notify(
          "textDocument/didOpen",
          {{"textDocument",
            {{"uri", uri}, {"languageId", language_id}, {"version", version}, {"text", text}}}});
    }
  } else {
    // A content change without a range replaces the whole document, so no positions need to be
    // worked out.
    changed = client_->notify("textDocument/didChange",
                              {{"textDocument", {{"uri", uri}, {"version", version}}},
                               {"contentChanges", Json::array({Json{{"text", text}}})}});
  }
  if (changed) {
    // Recorded only once the message was handed over; after a failure the old hash remains, and
    // the same new text is sent again next time instead of being taken for known.
    sent_hashes_[uri] = std::move(hash);
    note_line_breaks(uri, text);
  }
  lock.unlock();
  if (!changed) return tl::make_unexpected(changed.error());
  auto saved = client_->notify("textDocument/didSave", {{"textDocument", {{"uri", uri}}}});
  if (!saved) return tl::make_unexpected(saved.error());
  return update;
}

// Replaces the earlier verdict rather than adding to it, so the set follows the last text alone.
void LspServer::note_line_breaks(const std::string& uri, std::string_view text) {
  // U+2028 and U+2029 in UTF-8.
  if (text.find("\xE2\x80\xA8") != std::string_view::npos ||
      text.find("\xE2\x80\xA9") != std::string_view::npos) {
    unicode_breaks_.insert(uri);
  } else {
    unicode_breaks_.erase(uri);
  }
}

uint64_t LspServer::publication_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

// The two numbers are read one after the other and not as one snapshot, which is enough to see
// whether anything moved.
uint64_t LspServer::heard_count() const {
  const uint64_t published = publication_count();
  if (config_.edit_answer != EditAnswer::kTsserverRequest || !client_) return published;
  return published + client_->answers_received();
}

void LspServer::note_dependencies_told() { dependency_tellings_.fetch_add(1); }

// Raises rounds_answered_ to tellings and never lowers it. A failed exchange reloads answered, so
// the loop ends once another thread has stored as much. Example: at 2, a call with 5 stores 5, and
// a late call with 3 changes nothing. Tellings made after the caller read its number stay owed.
void LspServer::note_round_answered(uint64_t tellings) {
  uint64_t answered = rounds_answered_.load();
  while (answered < tellings && !rounds_answered_.compare_exchange_weak(answered, tellings)) {
  }
}

bool LspServer::has_published_version() const {
  std::lock_guard lock(state_->mutex);
  return state_->versioned;
}

bool LspServer::hides_its_index() const {
  std::lock_guard lock(state_->mutex);
  return state_->work_begun == 0 && !state_->indexed_seq;
}

bool LspServer::wait_for_first_analysis(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  // Both lambdas read the state without locking, because the condition variable calls them with
  // the mutex held.
  const auto idle = [&] { return state_->count > 0 && state_->working.empty(); };
  while (!state_->first_analysis_done) {
    if (!state_->changed.wait_until(lock, stop, deadline,
                                    [&] { return idle() || state_->ended(); })) {
      // It has had its chance: later callers do not wait for it again.
      if (!stop.stop_requested()) state_->first_analysis_done = true;
      return false;
    }
    if (state_->ended()) return false;
    // Some servers announce their indexing only after a first publication (intelephense):
    // idle for a moment it must be.
    const uint64_t begun = state_->work_begun;
    // The quiet spell is cut short by the caller's deadline: with 200 ms left, the wait is 200 ms
    // rather than 500.
    const auto settled = std::min(deadline, Clock::now() + kFirstAnalysisSettle);
    if (!state_->changed.wait_until(
            lock, stop, settled, [&] { return state_->work_begun != begun || state_->ended(); }) &&
        !stop.stop_requested()) {
      // Reached when the spell passed with no new work. If work began instead, the flag stays
      // false and the loop waits for idleness again.
      state_->first_analysis_done = idle();
    }
    if (stop.stop_requested() || state_->ended()) return false;
  }
  return true;
}

bool LspServer::running() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
  }
  // Asked after the state's lock is released, so the client is never called with that mutex held
  // here.
  return client_->running();
}

std::optional<std::string> LspServer::cannot_serve() const {
  std::lock_guard lock(state_->mutex);
  return state_->cannot_serve;
}

tl::expected<Json, std::string> LspServer::ask(const std::string& method, Json params,
                                               Clock::time_point deadline, std::stop_token stop) {
  auto answer = client_->request(method, std::move(params), deadline, stop);
  // Checked after the answer came, since the notice may arrive while the request is under way. A
  // request that failed by itself keeps its own error.
  if (const auto notice = cannot_serve(); answer && notice) return tl::make_unexpected(*notice);
  return answer;
}

// Only the latest publication for a document is kept, so one replaced before this thread wakes is
// never shown to accept. accept runs with the state's mutex held and possibly several times on the
// same publication: it must not call methods that take that mutex, and should have no side
// effects.
std::optional<LspServer::Publication> LspServer::wait_for_publication(
    const std::string& uri, const std::function<bool(const Publication&)>& accept,
    Clock::time_point deadline, std::stop_token stop) {
  const std::string key = normalize_file_uri(uri);
  std::unique_lock lock(state_->mutex);
  const auto taken = [&] {
    const auto it = state_->latest.find(key);
    return it != state_->latest.end() && accept(it->second);
  };
  if (!state_->changed.wait_until(lock, stop, deadline,
                                  [&] { return taken() || state_->ended(); })) {
    return std::nullopt;
  }
  // The wait also ends when the server does, so what was waited for has to be checked again.
  if (!taken()) return std::nullopt;
  return state_->latest.at(key);
}

std::optional<LspServer::Publication> LspServer::wait_for_indexed_publication(
    const std::string& uri, uint64_t after, Clock::time_point deadline, std::stop_token stop) {
  const std::string key = normalize_file_uri(uri);
  std::unique_lock lock(state_->mutex);
  const auto taken = [&] {
    const auto it = state_->latest.find(key);
    return it != state_->latest.end() && it->second.seq > after &&
           state_->complete_publication(it->second, Clock::now());
  };
  while (true) {
    // A bound that runs out may make the latest publication complete without a new one.
    const auto judged = state_->next_judgement(Clock::now());
    // Sleeps until whichever comes first, the caller's deadline or the moment a bound runs out,
    // since no notification marks the latter. Waking there with nothing complete just goes round
    // the loop again.
    const auto until = judged ? std::min(deadline, *judged) : deadline;
    const bool woke =
        state_->changed.wait_until(lock, stop, until, [&] { return taken() || state_->ended(); });
    // Time may have completed the publication after the wait's last check, hence the second look
    // before giving up.
    if (woke || taken()) break;
    if (stop.stop_requested() || Clock::now() >= deadline) return std::nullopt;
  }
  if (!taken()) return std::nullopt;
  return state_->latest.at(key);
}

bool LspServer::wait_while_indexing(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  // Before any work has been announced an empty working set proves nothing, so the first begin
  // gets its chance. The limit runs from the first telling: called 1.5 s after it, this waits half
  // a second at most, and later calls do not wait.
  if (state_->work_begun == 0 && !state_->told.empty()) {
    state_->changed.wait_until(lock, stop,
                               std::min(deadline, state_->told.front().at + kFirstWorkWait),
                               [&] { return state_->work_begun > 0 || state_->ended(); });
  }
  return state_->changed.wait_until(lock, stop, deadline, [&] {
    return state_->working.empty() || state_->ended();
  }) && !state_->ended();
}

void LspServer::wait_for_owed_work(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  if (state_->work_begun == 0 || state_->told.empty()) return;
  // Copied, because told may grow and move its entries while the wait has released the lock.
  const LoopState::Told last = state_->told.back();
  const bool begun = state_->changed.wait_until(
      lock, stop, std::min(deadline, last.at + kFirstWorkWait),
      [&] { return state_->work_begun > last.work_begun || state_->ended(); });
  // No begin within the limit means the telling started no round, and there is nothing to wait
  // for.
  if (!begun || state_->ended()) return;
  state_->changed.wait_until(lock, stop, deadline,
                             [&] { return state_->working.empty() || state_->ended(); });
}

tl::expected<Json, std::string> LspServer::execute_command(const std::string& command,
                                                           Json arguments,
                                                           Clock::time_point deadline,
                                                           std::stop_token stop) {
  return ask("workspace/executeCommand",
             {{"command", command}, {"arguments", std::move(arguments)}}, deadline, stop);
}

// Goes to the client directly rather than through ask(), since only the fact of an answer matters
// here. Errors caused by the deadline, by stop or by the loop's end do not count, because the
// server said nothing in those cases.
bool LspServer::probe(const std::string& uri, Clock::time_point deadline, std::stop_token stop) {
  auto answer = client_->request(
      "textDocument/hover",
      {{"textDocument", {{"uri", uri}}}, {"position", {{"line", 0}, {"character", 0}}}}, deadline,
      stop);
  // An error answer is an answer too: the server has read everything sent before.
  return answer || (answer.error() != kRequestTimedOut && !stop.stop_requested() && running());
}

bool LspServer::has_answered(std::string_view kind) const {
  std::lock_guard lock(answered_mutex_);
  return answered_kinds_.contains(kind);
}

void LspServer::note_answered(std::string_view kind) {
  std::lock_guard lock(answered_mutex_);
  answered_kinds_.emplace(kind);
}

std::optional<std::vector<Diagnostic>> LspServer::wait_for_diagnostics(const std::string& uri,
                                                                       Clock::duration timeout,
                                                                       std::stop_token stop) {
  const std::string key = normalize_file_uri(uri);
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, stop, deadline,
                             [&] { return state_->by_uri.contains(key) || state_->ended(); });
  // Looked up whatever ended the wait: a list that is there is returned even if the server has
  // ended since.
  const auto it = state_->by_uri.find(key);
  if (it == state_->by_uri.end()) return std::nullopt;
  return it->second;
}

// Clears the records before sending didClose, so that the list the close itself brings is handled
// under the new state and not erased after it arrived. The two locks are taken one after the
// other.
void LspServer::close_document(const std::string& uri, bool awaits_cleared_list) {
  {
    std::lock_guard lock(documents_mutex_);
    if (open_documents_.erase(uri) == 0) return;
    versions_.erase(uri);
    sent_hashes_.erase(uri);
    unicode_breaks_.erase(uri);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->by_uri.erase(normalize_file_uri(uri));
    state_->latest.erase(normalize_file_uri(uri));
    if (awaits_cleared_list) {
      // A fresh SinceSent also sets the list count back to 0.
      state_->since_sent[normalize_file_uri(uri)] =
          LoopState::SinceSent{.awaits_cleared_list = true};
    } else {
      state_->since_sent.erase(normalize_file_uri(uri));
    }
  }
  [[maybe_unused]] auto sent =
      client_->notify("textDocument/didClose", {{"textDocument", {{"uri", uri}}}});
}

bool LspServer::is_open(const std::string& uri) const {
  std::lock_guard lock(documents_mutex_);
  return open_documents_.contains(uri);
}

std::vector<std::pair<std::string, std::string>> LspServer::open_documents() const {
  std::lock_guard lock(documents_mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(open_documents_.size());
  for (const auto& uri : open_documents_) {
    const auto hash = sent_hashes_.find(uri);
    // A document is put in the open set before its hash is stored, so one without a hash is still
    // listed, with an empty text in its place.
    out.emplace_back(uri, hash == sent_hashes_.end() ? std::string() : hash->second);
  }
  return out;
}

bool LspServer::exited() {
  std::lock_guard lock(child_mutex_);
  return child_.poll_exit().has_value();
}

tl::expected<Json, std::string> LspServer::document_symbols(const std::string& uri,
                                                            std::string_view text,
                                                            Clock::time_point deadline,
                                                            std::stop_token stop) {
  if (auto opened = open_or_save(uri, text); !opened) return tl::make_unexpected(opened.error());
  // A hierarchical answer is passed on as the server sent it; the caller has to handle nested
  // symbols.
  auto answer =
      ask("textDocument/documentSymbol", {{"textDocument", {{"uri", uri}}}}, deadline, stop);
  if (answer && answer->is_null()) return Json::array();
  return answer;
}

tl::expected<std::vector<Json>, std::string> LspServer::references(
    const std::string& uri, std::string_view text, uint32_t line, uint32_t column,
    bool include_declaration, Clock::time_point deadline, std::stop_token stop) {
  if (auto opened = open_or_save(uri, text); !opened) return tl::make_unexpected(opened.error());
  return request_references(uri, line, column, include_declaration, deadline, stop);
}

tl::expected<std::vector<Json>, std::string> LspServer::request_references(
    const std::string& uri, uint32_t line, uint32_t column, bool include_declaration,
    Clock::time_point deadline, std::stop_token stop) {
  auto answer = ask("textDocument/references",
                    {{"textDocument", {{"uri", uri}}},
                     {"position", {{"line", zero_based(line)}, {"character", zero_based(column)}}},
                     {"context", {{"includeDeclaration", include_declaration}}}},
                    deadline, stop);
  if (!answer) return tl::make_unexpected(answer.error());
  if (answer->is_null()) return std::vector<Json>();
  // Checked first because converting anything but an array to a vector would throw instead of
  // returning an error.
  if (!answer->is_array())
    return tl::make_unexpected(std::string("invalid type: expected a sequence"));
  return answer->get<std::vector<Json>>();
}

tl::expected<void, std::string> LspServer::files_changed(Json changes) {
  {
    std::lock_guard lock(state_->mutex);
    // Recorded even if the send then fails. From here a list counts as complete only with the work
    // owed for this telling done or its bound past.
    state_->note_told();
  }
  return client_->notify("workspace/didChangeWatchedFiles", {{"changes", std::move(changes)}});
}

tl::expected<std::vector<Json>, std::string> LspServer::workspace_symbol(const std::string& query,
                                                                         Clock::time_point deadline,
                                                                         std::stop_token stop) {
  auto answer = ask("workspace/symbol", {{"query", query}}, deadline, stop);
  if (!answer) return tl::make_unexpected(answer.error());
  if (answer->is_null()) return std::vector<Json>();
  if (!answer->is_array())
    return tl::make_unexpected(std::string("invalid type: expected a sequence"));
  std::vector<Json> symbols;
  bool all_flat = true;
  for (const auto& entry : *answer) all_flat = all_flat && has_range(entry);
  // An empty answer also passes the check and gives an empty list. Records that are all flat are
  // returned untouched, with whatever extra fields they have.
  if (all_flat) return answer->get<std::vector<Json>>();
  // The newer form: keep the entries that carry a range, as flat records.
  for (const auto& entry : *answer) {
    // Example: of three entries where one has a location with only a uri, two are returned. They
    // are rebuilt from the fields named below, so other fields are dropped; a missing kind becomes
    // null.
    if (!has_range(entry)) continue;
    Json flat = {{"name", entry.value("name", "")}, {"kind", entry.value("kind", Json())}};
    if (entry.contains("tags")) flat["tags"] = entry["tags"];
    flat["location"] = entry["location"];
    if (entry.contains("containerName")) flat["containerName"] = entry["containerName"];
    symbols.push_back(std::move(flat));
  }
  return symbols;
}

// Takes the children as they are at this moment; those started later are not watched.
void LspServer::watch_children() {
  for (auto& child : process::hold_children(child_.pid())) {
    client_->watch_exit(child.pidfd.get(),
                        fmt::format("process {}, which the server needs, has exited", child.pid));
    // The client was given only the descriptor's number. Keeping its owner in children_ holds it
    // open for as long as the loop may watch it.
    children_.push_back(std::move(child.pidfd));
  }
}

void LspServer::shutdown() {
  // The server ends its children itself on the way out.
  client_->unwatch_exits();
  [[maybe_unused]] auto answer =
      client_->request("shutdown", nullptr, Clock::now() + kShutdownAnswerWait);
  [[maybe_unused]] auto exited = client_->notify("exit", nullptr);
  // Ends the loop whether or not the server answered. The process is not killed here; that is left
  // to the destructor.
  client_->abort();
}

bool LspServer::has_published() const {
  std::lock_guard lock(state_->mutex);
  return state_->count > 0;
}

bool LspServer::has_analysed(const std::string& uri) const {
  std::lock_guard lock(state_->mutex);
  // Reads latest and not by_uri, which open_or_save empties with each text it sends.
  return state_->latest.contains(normalize_file_uri(uri));
}

size_t LspServer::open_document_count() const {
  std::lock_guard lock(documents_mutex_);
  return open_documents_.size();
}

}  // namespace korvane::lsp
