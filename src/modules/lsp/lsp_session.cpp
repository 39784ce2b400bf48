#include "modules/lsp/lsp_session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/source_file.hpp"
#include "modules/lsp/text_position.hpp"

namespace korvane::lsp {
namespace {

// Whole seconds, rounded up: a wait never reads shorter than it is.
int64_t seconds_up(std::chrono::milliseconds wait) {
  return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

}  // namespace

std::chrono::milliseconds RestartBackOff::wait_after(int failures) const {
  if (failures < 2) return std::chrono::milliseconds(0);
  std::chrono::milliseconds wait = first_wait;
  for (int n = 2; n < failures && wait < longest_wait; ++n) wait *= 2;
  return std::min(wait, longest_wait);
}

LspSession::LspSession(const LanguageConfig& config, std::filesystem::path root,
                       std::filesystem::path binary, LogLine log, SessionWaits waits,
                       walk::GitEnvironment git, std::shared_ptr<CommandRuns> commands)
    : config_(config),
      root_(std::move(root)),
      binary_(std::move(binary)),
      log_(std::move(log)),
      waits_(waits),
      git_(std::move(git)),
      tracked_folders_(root_),
      commands_(std::move(commands)) {}

bool LspSession::wait_for_no_start(std::unique_lock<std::mutex>& lock, Deadline deadline,
                                   std::string* why) {
  const auto not_starting = [this] { return !starting_; };
  if (deadline == kNoDeadline) {
    server_changed_.wait(lock, not_starting);
    return true;
  }
  if (server_changed_.wait_until(lock, deadline, not_starting)) return true;
  if (why != nullptr) *why = fmt::format("{} was still starting for another call", config_.command);
  return false;
}

std::shared_ptr<LspServer> LspSession::take_stopped_server_locked() {
  if (!server_) return nullptr;
  // Handing it out would fail every later request; its successor starts below. Found so between
  // calls, it could not stay up.
  if (const auto notice = server_->cannot_serve()) {
    log_(fmt::format("lsp[{}]: server for {} can no longer serve ({}) \u2014 discarding it",
                     config_.id, root_.string(), *notice));
    count_failure("the server could no longer serve: " + *notice);
  } else {
    log_(fmt::format("lsp[{}]: server for {} has stopped \u2014 discarding it", config_.id,
                     root_.string()));
    count_failure("the server stopped");
  }
  return std::exchange(server_, nullptr);
}

LspSession::StartPlan LspSession::plan_start(Deadline deadline, bool start_by_deadline,
                                             std::string* why) const {
  // A replacement loads the project like the first server did.
  StartPlan plan;
  plan.limit = std::max(waits_.cold_initialize, waits_.initialize);
  plan.initialize = plan.limit;
  plan.may_start = restart_delay().count() == 0;
  if (plan.may_start && start_by_deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - LspServer::Clock::now());
    if (left.count() <= 0) {
      if (why != nullptr) *why = fmt::format("no time was left to start {}", config_.command);
      plan.may_start = false;
    }
    plan.initialize = std::min(plan.initialize, left);
  }
  return plan;
}

void LspSession::stop_server(std::shared_ptr<LspServer> server) {
  if (!server) return;
  {
    std::lock_guard cache_lock(symbol_cache_mutex_);
    symbol_cache_.clear();
  }
  server->shutdown();
}

std::shared_ptr<LspServer> LspSession::start_server(const StartPlan& plan) {
  auto started = LspServer::spawn(config_, binary_, root_, log_, plan.initialize);
  if (started) return std::move(*started);
  log_(
      fmt::format("lsp[{}]: spawn failed for {}: {}", config_.id, root_.string(), started.error()));
  // A start the caller's time cut short counts too: a server that never answers initialize
  // would otherwise cost every edit its whole wait.
  if (plan.initialize < plan.limit &&
      started.error() == "initialize: " + std::string(kRequestTimedOut)) {
    count_failure(fmt::format("it did not start within the {}ms left", plan.initialize.count()));
  } else {
    count_failure("spawn failed: " + started.error());
  }
  return nullptr;
}

// However a start ends, a throw included, callers waiting for it go on.
class LspSession::StartEnds {
 public:
  StartEnds(LspSession& session, bool started) : session_(session), started_(started) {}
  StartEnds(const StartEnds&) = delete;
  StartEnds& operator=(const StartEnds&) = delete;
  ~StartEnds() {
    if (!started_) return;
    std::lock_guard ended(session_.server_mutex_);
    session_.starting_ = false;
    session_.server_changed_.notify_all();
  }
  // The server takes the slot, and the start is over; `configuration` is what it read.
  void install(std::shared_ptr<LspServer> server, std::optional<std::string> configuration) {
    std::lock_guard slot(session_.server_mutex_);
    session_.server_ = std::move(server);
    session_.server_configuration_ = std::move(configuration);
    session_.starting_ = false;
    started_ = false;
    session_.server_changed_.notify_all();
  }

 private:
  LspSession& session_;
  bool started_;
};

std::shared_ptr<LspServer> LspSession::take_reconfigured_server_locked() {
  log_(
      fmt::format("lsp[{}]: the configuration {} reads at its start changed for {} \u2014 "
                  "starting it again",
                  config_.id, config_.command, root_.string()));
  return std::exchange(server_, nullptr);
}

std::shared_ptr<LspServer> LspSession::ensure_server(Deadline deadline, bool start_by_deadline,
                                                     std::string* why) {
  // What the server reads of its own configuration at its start, as it is now: read before the
  // slot's lock is taken. A change a command made reaches the server through a new one.
  std::optional<std::string> configuration;
  if (config_.server_configuration != nullptr) configuration = config_.server_configuration(root_);
  std::unique_lock lock(server_mutex_);
  // Another call may be starting the server: this one waits for it no longer than its own time
  // allows.
  if (!wait_for_no_start(lock, deadline, why)) return nullptr;
  const bool reconfigured =
      server_ && configuration && server_configuration_ && *configuration != *server_configuration_;
  if (server_ && server_->alive() && !reconfigured) return server_;
  std::shared_ptr<LspServer> stopped = server_ && server_->alive()
                                           ? take_reconfigured_server_locked()
                                           : take_stopped_server_locked();
  const StartPlan plan = plan_start(deadline, start_by_deadline, why);
  // The start runs without the lock: callers that need nothing of the slot do not wait for it.
  if (plan.may_start) starting_ = true;
  lock.unlock();
  StartEnds start_ends(*this, plan.may_start);
  stop_server(std::move(stopped));
  if (!plan.may_start) return nullptr;
  std::shared_ptr<LspServer> server = start_server(plan);
  if (server) start_ends.install(server, std::move(configuration));
  return server;
}

std::string LspSession::unavailable_reason() const {
  std::lock_guard lock(failures_mutex_);
  const auto delay = restart_delay_locked();
  if (failures_ == 0) return "language server unavailable";
  if (delay.count() == 0) {
    return fmt::format(
        "language server unavailable: {} failed {} {} in a row (last: {}); another start is tried "
        "at the next call",
        config_.command, failures_, failures_ == 1 ? "time" : "times", last_failure_);
  }
  return fmt::format(
      "language server unavailable: {} failed {} times in a row (last: {}); another start is "
      "tried in {} s",
      config_.command, failures_, last_failure_, seconds_up(delay));
}

void LspSession::drop_server() {
  std::shared_ptr<LspServer> server;
  {
    std::lock_guard lock(server_mutex_);
    server = std::move(server_);
    server_.reset();
  }
  {
    std::lock_guard lock(symbol_cache_mutex_);
    symbol_cache_.clear();
  }
  if (server) server->shutdown();
}

void LspSession::discard_server(const std::shared_ptr<LspServer>& failed) {
  if (failed) discard_server(*failed);
}

void LspSession::discard_server(const LspServer& failed) {
  std::shared_ptr<LspServer> taken;
  {
    std::lock_guard lock(server_mutex_);
    if (server_.get() != &failed) return;
    taken = std::move(server_);
    server_.reset();
    ++servers_lost_;
  }
  {
    std::lock_guard lock(symbol_cache_mutex_);
    symbol_cache_.clear();
  }
  taken->shutdown();
}

std::chrono::milliseconds LspSession::warm_request_limit() const {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(config_.request_timeout),
                  waits_.request);
}

std::chrono::milliseconds LspSession::request_limit(const LspServer& server,
                                                    std::string_view kind) const {
  const auto usual = warm_request_limit();
  return server.has_answered(kind) ? usual : std::max(usual, waits_.cold_request);
}

void LspSession::refresh_open_documents(LspServer& server, std::string_view except_uri) {
  for (const auto& [uri, hash] : server.open_documents()) {
    if (uri == except_uri) continue;
    const auto file = file_path_from_uri(uri);
    if (!file) continue;
    const auto text = read_source_text(root_, *file);
    if (!text || content_hash(*text) != hash) server.close_document(uri);
  }
}

void LspSession::count_failure(std::string reason) {
  std::lock_guard lock(failures_mutex_);
  last_failure_ = std::move(reason);
  ++failures_;
  last_failure_at_ = waits_.restart.now();
  const auto wait = waits_.restart.wait_after(failures_);
  if (wait.count() == 0) return;
  log_(
      fmt::format("lsp[{}]: {} failed {} times in a row for {} \u2014 starting it again in {} s "
                  "at the earliest",
                  config_.id, config_.command, failures_, root_.string(), seconds_up(wait)));
}

void LspSession::note_server_answered() {
  std::lock_guard lock(failures_mutex_);
  failures_ = 0;
}

std::chrono::milliseconds LspSession::restart_delay() const {
  std::lock_guard lock(failures_mutex_);
  return restart_delay_locked();
}

std::chrono::milliseconds LspSession::restart_delay_locked() const {
  const auto wait = waits_.restart.wait_after(failures_);
  if (wait.count() == 0) return wait;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_failure_at_ + wait -
                                                                          waits_.restart.now());
  return std::max(left, std::chrono::milliseconds(0));
}

std::optional<std::string> LspSession::try_open(const std::shared_ptr<LspServer>& server,
                                                const std::filesystem::path& path) {
  const auto text = read_source_text(root_, path);
  if (!text) return std::nullopt;
  const auto uri = file_uri_from_path(path);
  if (!uri) return std::nullopt;
  log_(fmt::format("lsp[{}]: warm-up didOpen {}", config_.id, *uri));
  if (auto opened = server->open_or_save(*uri, *text); !opened) {
    log_(fmt::format("lsp[{}]: warm-up open failed: {}", config_.id, opened.error()));
    return std::nullopt;
  }
  return uri;
}

std::chrono::milliseconds LspSession::diagnostics_limit(const LspServer& server) const {
  std::chrono::milliseconds wait =
      std::max<std::chrono::milliseconds>(config_.diagnostics_wait, waits_.diagnostics);
  // A server told of changed dependencies indexes them in a round as long as a cold start's.
  if (!has_given_diagnostics(server) || server.owes_dependency_round()) {
    wait = std::max(wait, waits_.cold_diagnostics);
  }
  return wait;
}

std::optional<std::chrono::milliseconds> LspSession::quiet_wait(
    const std::shared_ptr<LspServer>& server, uint64_t heard) {
  std::lock_guard lock(silence_mutex_);
  if (silence_.server.lock() != server || silence_.edits < kSilentEditsBeforeQuiet) {
    return std::nullopt;
  }
  if (heard == silence_.heard) return silence_.wait;
  end_silence_locked();
  return std::nullopt;
}

void LspSession::end_silence_locked() {
  // Said whichever edit finds it first: a quiet one's change may be answered while it is noted.
  if (silence_.edits >= kSilentEditsBeforeQuiet) {
    log_(fmt::format("lsp[{}]: {} was heard from again \u2014 edits wait for it again", config_.id,
                     config_.command));
  }
  silence_ = {};
}

void LspSession::note_edit_outcome(const std::shared_ptr<LspServer>& server, EditOutcome outcome,
                                   uint64_t heard, std::chrono::milliseconds wait, bool quiet) {
  std::lock_guard lock(silence_mutex_);
  const bool same = silence_.server.lock() == server;
  if (outcome == EditOutcome::kAnswered || server->heard_count() != heard) {
    // It spoke: slow, maybe, but not silent.
    if (same) end_silence_locked();
    return;
  }
  // Only an edit that waited its whole limit in vain counts; a quiet one adds nothing.
  if (outcome != EditOutcome::kNotAnswered || quiet) return;
  silence_.edits = same ? silence_.edits + 1 : 1;
  silence_.server = server;
  silence_.heard = heard;
  silence_.wait = wait;
  if (silence_.edits != kSilentEditsBeforeQuiet) return;
  log_(
      fmt::format("lsp[{}]: {} gave nothing for {} edits in a row within {}ms each \u2014 edits "
                  "are answered at once until it is heard from again",
                  config_.id, config_.command, silence_.edits, wait.count()));
}

bool LspSession::has_given_diagnostics(const LspServer& server) const {
  switch (config_.edit_answer) {
    case EditAnswer::kVersionedPublication:
      return server.has_published_version();
    case EditAnswer::kPublicationAfterReading:
      return config_.publishes_before_indexing ? server.has_answered(kIndexedPublication)
                                               : server.has_published();
    case EditAnswer::kTsserverRequest:
      return server.has_answered(kTsserverDiagnostics);
  }
  return false;
}

template <class Result, class Call>
Result LspSession::retry_on_fresh_server(std::stop_token stop, const Call& call) {
  const auto lost = [this] { return servers_lost_.load(); };
  const uint64_t before = lost();
  Result result = call();
  if (result) note_server_answered();
  if (result || stop.stop_requested() || lost() == before) return result;
  log_(
      fmt::format("lsp[{}]: the server stopped during the call \u2014 trying once more on a "
                  "fresh one",
                  config_.id));
  const uint64_t retried = lost();
  result = call();
  if (result) note_server_answered();
  if (result || stop.stop_requested() || lost() == retried) return result;
  // Two servers in a row stopped on this call: the call is what they cannot take.
  log_(
      fmt::format("lsp[{}]: the fresh server stopped during the call too \u2014 giving up on "
                  "this call",
                  config_.id));
  return Result(tl::unexpect,
                fmt::format("{} ({} stopped on this request twice, a fresh server too; the next "
                            "call starts another)",
                            result.error(), config_.command));
}

EditDiagnosticsResult LspSession::diagnostics_for(const std::filesystem::path& path,
                                                  std::string_view text, std::stop_token stop) {
  // Every wait of the edit counts from here: the server's start and a second try included.
  const auto began = LspServer::Clock::now();
  return retry_on_fresh_server<EditDiagnosticsResult>(
      stop, [&] { return diagnostics_once(path, text, stop, began); });
}

EditDiagnosticsResult LspSession::diagnostics_once(const std::filesystem::path& path,
                                                   std::string_view text, std::stop_token stop,
                                                   LspServer::Clock::time_point began) {
  // The longest this edit may wait; which limit is its own is known once the server is.
  const auto longest = began + std::max({std::chrono::milliseconds(config_.diagnostics_wait),
                                         waits_.diagnostics, waits_.cold_diagnostics});
  std::string why;
  const auto server = ensure_server(longest, /*start_by_deadline=*/true, &why);
  if (!server) return tl::make_unexpected(why.empty() ? unavailable_reason() : why);
  const auto uri = file_uri_from_path(path);
  if (!uri) return tl::make_unexpected(std::string("the file has no file URI"));
  // Files that commands changed on disk would be analysed from their old text: the edit's
  // diagnostics are about the files as they are now.
  refresh_open_documents(*server, *uri);
  // A server that gave nothing for the last edits in a row is told of this one all the same, but
  // not waited for: it answers at once with the cause until the server is heard from again.
  const uint64_t heard = server->heard_count();
  const auto quiet = quiet_wait(server, heard);
  auto wait = diagnostics_limit(*server);
  auto deadline = quiet ? LspServer::Clock::now() : began + wait;
  if (config_.publishes_before_indexing) server->wait_while_indexing(deadline, stop);
  // The edited file itself goes out as the edit's text right after: told of it, a server would
  // index it in a round of its own first.
  const bool told = sync_changed_files(server, *uri, deadline);
  const uint64_t tellings = server->dependency_tellings();
  if (!quiet) {
    // Told of changed dependencies just now, the server answers after their round.
    wait = diagnostics_limit(*server);
    deadline = began + wait;
  }
  // The edit goes out once the round for what was told has ended, so that it is read against
  // what that round indexed.
  if (told && config_.publishes_before_indexing) server->wait_for_owed_work(deadline, stop);
  if (config_.publishes_before_indexing && server->hides_its_index()) {
    // Such a round is all a server that hides its index shows of it: the file's list published
    // again when the round ends was made with the index built. intelephense takes no notice of
    // a file it has open, so the file is closed for it first.
    server->close_document(*uri, /*awaits_cleared_list=*/true);
    [[maybe_unused]] auto told = server->files_changed(
        LspServer::Json::array({LspServer::Json{{"uri", *uri}, {"type", 2 /* changed */}}}));
  }
  tl::expected<LspServer::DocumentUpdate, std::string> update;
  if (config_.edit_answer == EditAnswer::kVersionedPublication && !server->is_open(*uri)) {
    // gopls may publish nothing with a version for a document opened with the text it read from
    // disk (it published that list without one when it loaded the workspace), but it publishes
    // every change made once that first list is out. So the document is opened with one more
    // line break, and changed to the edit's text once the server's first analysis is done.
    update = server->open_or_save(*uri, std::string(text) + "\n");
    if (update) server->wait_for_first_analysis(deadline, stop);
  }
  // A server that answers with a publication after reading the edit must be sent it, even when
  // it has the text already.
  if (update) {
    update = server->open_or_save(*uri, text,
                                  config_.edit_answer == EditAnswer::kPublicationAfterReading);
  }
  if (!update) {
    log_(fmt::format("lsp[{}]: open_or_save failed for {}: {}", config_.id, *uri, update.error()));
    discard_server(*server);
    return tl::make_unexpected(fmt::format("{} stopped: {}", config_.command, update.error()));
  }
  auto found = await_edit_diagnostics(*server, *uri, *update, deadline, stop);
  note_edit_outcome(server, found.outcome, heard, wait, quiet.has_value());
  if (found.outcome == EditOutcome::kAnswered) server->note_round_answered(tellings);
  const bool asked = config_.edit_answer == EditAnswer::kTsserverRequest;
  if (quiet && found.outcome == EditOutcome::kNotAnswered) {
    return tl::make_unexpected(fmt::format(
        "{} {} within {}ms for the last {} edits (it is still running); it is not "
        "waited for until it is heard from again",
        config_.command, asked ? "answered none of the diagnostics requests" : "published nothing",
        quiet->count(), kSilentEditsBeforeQuiet));
  }
  switch (found.outcome) {
    case EditOutcome::kServerStopped:
      log_(fmt::format("lsp[{}]: the server stopped before publishing for {} \u2014 discarding it",
                       config_.id, *uri));
      discard_server(*server);
      return tl::make_unexpected(
          fmt::format("{} stopped before {} for this edit", config_.command,
                      asked ? "answering the diagnostics request" : "publishing diagnostics"));
    case EditOutcome::kNotAnswered:
      // Silence from a live server is no sign of death; the next edit asks it again.
      log_(
          fmt::format("lsp[{}]: no diagnostics for {} within {}ms \u2014 the server is still "
                      "running",
                      config_.id, *uri, wait.count()));
      return tl::make_unexpected(
          fmt::format("{} {} for this edit within {}ms (it is still running)", config_.command,
                      asked ? "did not answer the diagnostics request" : "published no diagnostics",
                      wait.count()));
    case EditOutcome::kNotKnownComplete:
      log_(
          fmt::format("lsp[{}]: no list for {} known complete within {}ms \u2014 the server "
                      "announces no work",
                      config_.id, *uri, wait.count()));
      return tl::make_unexpected(fmt::format(
          "{} announced no work ($/progress) and showed no list made with its index, so none it "
          "published for this edit within {}ms can be known complete",
          config_.command, wait.count()));
    case EditOutcome::kRefused:
      return tl::make_unexpected(fmt::format("{} refused the diagnostics request for this edit: {}",
                                             config_.command, found.error));
    case EditOutcome::kCancelled:
      return tl::make_unexpected(std::string("cancelled"));
    case EditOutcome::kAnswered:
      break;
  }
  // Named where the model reads the file: read_file ends lines only at line feeds.
  auto diagnostics = std::move(*found.diagnostics);
  const LinePositions positions(text, config_.line_breaks);
  for (auto& d : diagnostics) {
    const auto mapped = positions.map(d.line, d.column);
    d.line = mapped.line;
    d.column = mapped.column;
  }
  return diagnostics;
}

tl::expected<SessionSymbolSearch, std::string> LspSession::search_symbols(
    std::string_view query, const std::optional<std::string>& kind, size_t limit,
    std::stop_token stop, Deadline deadline) {
  return retry_on_fresh_server<tl::expected<SessionSymbolSearch, std::string>>(
      stop, [&] { return search_symbols_once(query, kind, limit, stop, deadline); });
}

tl::expected<ReferenceTargets, std::string> LspSession::resolve_reference_targets(
    std::string_view query, const std::optional<std::string>& kind,
    const std::optional<std::string>& filter, std::stop_token stop, Deadline deadline) {
  return retry_on_fresh_server<tl::expected<ReferenceTargets, std::string>>(
      stop, [&] { return resolve_reference_targets_once(query, kind, filter, stop, deadline); });
}

tl::expected<PositionReferences, std::string> LspSession::find_references_at_position(
    std::string_view path, const std::optional<SymbolMatch>& target, uint32_t line, uint32_t column,
    size_t limit, bool include_declaration, std::stop_token stop, Deadline deadline) {
  return retry_on_fresh_server<tl::expected<PositionReferences, std::string>>(stop, [&] {
    return find_references_at_position_once(path, target, line, column, limit, include_declaration,
                                            stop, deadline);
  });
}

tl::expected<std::vector<IndexedSymbolTree>, std::string> LspSession::file_symbols_overview(
    std::string_view path, std::stop_token stop, Deadline deadline) {
  return retry_on_fresh_server<tl::expected<std::vector<IndexedSymbolTree>, std::string>>(
      stop, [&] { return file_symbols_overview_once(path, stop, deadline); });
}

}  // namespace korvane::lsp
