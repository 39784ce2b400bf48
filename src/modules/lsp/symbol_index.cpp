// LspSession: source collection and per-file symbol indexing with the content-hash cache.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "files/file_io.hpp"
#include "json/read.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/json_rpc_client.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "modules/lsp/protocol.hpp"
#include "modules/lsp/source_file.hpp"
#include "modules/lsp/symbol_search.hpp"
#include "text/utf8.hpp"
#include "walk/walker.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
namespace json = quorl::json;

constexpr uint64_t kMaxIndexedFileBytes = kMaxSourceFileBytes;

// The bytes with every one that is not part of well-formed UTF-8 written as \xHH.
std::string escaped_bytes(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    // A length of 0 marks a malformed byte. Just that byte is consumed, so the loop moves on and
    // picks up again at the next good character: a, FF, b comes out as a\xFFb.
    const size_t length = quorl::text::valid_utf8_sequence(bytes, 0);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes.front()));
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

// The file's index message for a file its live server did not answer in time.
std::string slow_file_failure(std::string_view label, std::chrono::milliseconds limit) {
  // Used when the wait ends and again on later calls that skip the file, so limit is the time that
  // was waited back then.
  return fmt::format("{}: documentSymbol timed out after {}ms (skipped until the file changes)",
                     label, limit.count());
}

// The file's index message for a failed read.
std::string read_failure(std::string_view label, const SourceReadError& error) {
  switch (error.kind) {
    case SourceReadError::Kind::kOpen:
      return fmt::format("{}: metadata failed: {}", label, error.text);
    case SourceReadError::Kind::kNotFile:
      return fmt::format("{}: not a file", label);
    case SourceReadError::Kind::kTooLarge:
      return fmt::format("{}: file is larger than {} bytes", label, kMaxIndexedFileBytes);
    case SourceReadError::Kind::kRead:
      break;
  }
  return fmt::format("{}: read failed: {}", label, error.text);
}

// The nested form of an answer. range spans the whole declaration and selection_range the name
// within it.
struct LspDocumentSymbol {
  std::string name;
  int64_t kind = 0;
  LspRange range;
  LspRange selection_range;
  std::vector<LspDocumentSymbol> children;
};

// Declared ahead because the two need each other: the field list below takes this function's
// address, and reading the children uses that field list again.
json::Result<std::vector<LspDocumentSymbol>> read_children(const json::Node& node);

// The pointer is a tag that picks the overload for the type; it is not read.
constexpr auto json_fields(const LspDocumentSymbol*) {
  return json::record(
      "DocumentSymbol", json::field("name", &LspDocumentSymbol::name),
      json::field("kind", &LspDocumentSymbol::kind),
      json::field("range", &LspDocumentSymbol::range),
      json::field("selectionRange", &LspDocumentSymbol::selection_range),
      json::field("children", &LspDocumentSymbol::children).or_default().read_with(&read_children));
}

// Children may be left out or null.
json::Result<std::vector<LspDocumentSymbol>> read_children(const json::Node& node) {
  if (node.is_null()) return std::vector<LspDocumentSymbol>();
  return json::read<std::vector<LspDocumentSymbol>>(node);
}

// The flat form of an answer: each entry carries its own file, and nesting shows only in the
// container's name.
struct LspSymbolInformation {
  std::string name;
  int64_t kind = 0;
  LspLocation location;
  std::optional<std::string> container_name;
};
constexpr auto json_fields(const LspSymbolInformation*) {
  return json::record(
      "SymbolInformation", json::field("name", &LspSymbolInformation::name),
      json::field("kind", &LspSymbolInformation::kind),
      json::field("location", &LspSymbolInformation::location),
      json::field("containerName", &LspSymbolInformation::container_name).or_default());
}

SymbolRange one_based_range(const LspRange& range) {
  return SymbolRange{one_based(range.start.line), one_based(range.start.character),
                     one_based(range.end.line), one_based(range.end.character)};
}

// Stays at the largest value instead of wrapping to 0, which would read as nothing indexed.
uint64_t saturating_increment(uint64_t n) {
  return n == std::numeric_limits<uint64_t>::max() ? n : n + 1;
}

// Builds the name paths from the top down. A method m in Inner in Outer gets the path
// Outer/Inner/m, and its container is the full path Outer/Inner, not just Inner.
IndexedSymbolTree index_document_symbol_tree(const LspDocumentSymbol& ds, std::string_view label,
                                             std::string_view source,
                                             const std::optional<std::string>& parent) {
  IndexedSymbolTree node;
  // Needed by the children as their parent, so it may be moved into the symbol only after the
  // loop.
  std::string name_path = parent ? fmt::format("{}/{}", *parent, ds.name) : ds.name;
  node.children.reserve(ds.children.size());
  for (const auto& child : ds.children) {
    node.children.push_back(index_document_symbol_tree(child, label, source, name_path));
  }
  // Line and column point at the name, while the range covers the whole declaration. For a
  // function with a comment or decorator in its range the two can start on different lines.
  node.symbol = IndexedSymbol{ds.name,
                              std::move(name_path),
                              std::string(label),
                              parent,
                              symbol_kind_name(ds.kind),
                              source,
                              one_based_range(ds.range),
                              one_based(ds.selection_range.start.line),
                              one_based(ds.selection_range.start.character)};
  return node;
}

}  // namespace

// Lists the files of the session's language by extension. with_skipped_files also keeps those that
// the language's skip_file would drop. A walk error fails the whole call, so a partial list is not
// taken for the full one.
tl::expected<std::vector<fs::path>, std::string> LspSession::collect_source_files(
    bool with_skipped_files) const {
  walk::WalkOptions options;
  options.git = git_;
  // Returning false leaves an entry out, and with a directory everything below it.
  options.filter = [this](const walk::WalkEntry& entry) {
    const std::string name = quorl::text::to_valid_utf8(entry.name);
    const bool directory = entry.type == walk::EntryType::kDirectory;
    // The language's own list is final: tracked files inside such a directory don't bring it back.
    if (directory && std::find(config_.skipped_dirs.begin(), config_.skipped_dirs.end(), name) !=
                         config_.skipped_dirs.end()) {
      return false;
    }
    if (!is_skipped_dir_name(name)) return true;
    // A name on the general list is still let through for a directory that holds tracked files,
    // unless it is hidden. A plain file with such a name is left out.
    return directory && !name.starts_with('.') &&
           tracked_folders_.holds_tracked_files(entry.relative);
  };
  std::vector<fs::path> files;
  std::optional<std::string> error;
  walk::walk(
      root_, options,
      [&](const walk::WalkEntry& entry) {
        if (entry.type != walk::EntryType::kFile) return true;
        if (!has_row_extension(config_, entry.name)) return true;
        fs::path path(entry.path);
        if (!with_skipped_files && config_.skip_file(path)) return true;
        // A path not below the root passes on here; index_project_symbols leaves it out when it
        // makes the label.
        const auto relative = strip_root(root_, path);
        if (relative && !quorl::text::is_valid_utf8(relative->native())) {
          // Its label would be lossy, and a later lookup by that label could not open it.
          const std::string shown = escaped_bytes(relative->native());
          bool first = false;
          {
            // Each name is logged once per session, however often the files are listed. The lock
            // covers just the set, so the log call does not hold up other threads.
            std::lock_guard lock(skipped_names_mutex_);
            first = skipped_names_.insert(shown).second;
          }
          if (first) {
            log_(fmt::format("lsp[{}]: skipped {}: file name is not UTF-8", config_.id, shown));
          }
          return true;
        }
        files.push_back(std::move(path));
        return true;
      },
      [&](const walk::WalkError& walk_error) {
        error = walk_error.to_string();
        return false;
      });
  if (error) return tl::make_unexpected(*error);
  return files;
}

// Serves both the flat documentSymbol form and workspace/symbol. Gives nullopt for an entry that
// can't be read or whose URI is not a file path; callers leave such entries out.
std::optional<IndexedSymbol> LspSession::indexed_symbol_from_symbol_information(
    const quorl::json::Value& entry) const {
  auto si = json::from_value<LspSymbolInformation>(entry);
  if (!si) return std::nullopt;
  const auto file = file_path_from_uri(si->location.uri);
  if (!file) return std::nullopt;
  // A symbol outside the project, as in a library, is labelled with its full path.
  const auto relative = strip_root(root_, *file);
  // An empty container name counts as none, or the path would start with a slash. Container Stack
  // and name push give Stack/push. This has to be built before si->name is moved below.
  std::string name_path = si->container_name && !si->container_name->empty()
                              ? fmt::format("{}/{}", *si->container_name, si->name)
                              : si->name;
  return IndexedSymbol{std::move(si->name),
                       std::move(name_path),
                       label_text(relative ? *relative : *file),
                       std::move(si->container_name),
                       symbol_kind_name(si->kind),
                       config_.id,
                       one_based_range(si->location.range),
                       one_based(si->location.range.start.line),
                       one_based(si->location.range.start.character)};
}

// Turns either form of a documentSymbol answer into one tree form. The label serves the nested
// form alone, since flat entries name their own file. An empty array takes the nested branch and
// gives an empty tree.
tl::expected<std::vector<IndexedSymbolTree>, std::string>
LspSession::normalize_document_symbol_tree(const quorl::json::Value& answer,
                                           std::string_view label) const {
  std::vector<IndexedSymbolTree> tree;
  // The two forms are told apart by their first entry: only symbol information has a location.
  const bool flat = answer.is_array() && !answer.empty() && answer.front().is_object() &&
                    answer.front().contains("location");
  if (flat) {
    // Read as a whole first so that one malformed entry fails the file. The loop after it then
    // drops only entries whose URI is no file path.
    auto entries = json::from_value<std::vector<LspSymbolInformation>>(answer);
    if (!entries) return tl::make_unexpected(entries.error().to_string());
    for (const auto& entry : answer) {
      if (auto symbol = indexed_symbol_from_symbol_information(entry)) {
        // Flat entries all become roots without children, even where a container is named.
        tree.push_back(IndexedSymbolTree{std::move(*symbol), {}});
      }
    }
    return tree;
  }
  auto symbols = json::from_value<std::vector<LspDocumentSymbol>>(answer);
  if (!symbols) return tl::make_unexpected(symbols.error().to_string());
  tree.reserve(symbols->size());
  for (const auto& ds : *symbols) {
    tree.push_back(index_document_symbol_tree(ds, label, config_.id, std::nullopt));
  }
  return tree;
}

// Goes from cheap to costly: read and hash the text, look in the cache, look among the slow files,
// and only then ask the server. A failure comes back as a message that names the file and is not
// cached, so the file is tried again next time, apart from those recorded as slow.
tl::expected<SymbolCacheEntry, std::string> LspSession::index_file_symbols(LspServer& server,
                                                                           std::string_view label,
                                                                           const fs::path& path,
                                                                           std::stop_token stop,
                                                                           Deadline deadline) {
  // Taken before the text is read: a file that changes meanwhile gets a stamp older than what
  // was sent, and is asked again next time.
  const auto stamp = file_stamp(path);
  auto text = read_source_text(root_, path, kMaxIndexedFileBytes);
  if (!text) return tl::make_unexpected(read_failure(label, text.error()));
  // The text decides, not the file's time: a file that was touched but not changed is still a
  // cache hit.
  std::string hash = content_hash(*text);
  {
    // Held for the lookup and the copy alone. Holding it across the request would block every
    // other user of the cache for as long as the server takes.
    std::lock_guard lock(symbol_cache_mutex_);
    const auto cached = symbol_cache_.find(label);
    if (cached != symbol_cache_.end() && cached->second.hash == hash) return cached->second;
  }
  // Normalized so that a/./b.py and a/b.py share one record.
  const std::string slow_key = path.lexically_normal().string();
  // Without a stamp there is no telling whether the file has changed, so it is neither looked up
  // here nor recorded below.
  if (stamp) {
    std::lock_guard lock(slow_files_mutex_);
    const auto slow = slow_files_.find(slow_key);
    if (slow != slow_files_.end() && slow->second.stamp == *stamp) {
      return tl::make_unexpected(slow_file_failure(label, slow->second.limit));
    }
  }

  const auto uri = file_uri_from_path(path);
  if (!uri) return tl::make_unexpected(fmt::format("{}: invalid file URI", label));
  // Has to be asked before the request, which opens the document. Afterwards a document opened
  // here could not be told from one that was already in use.
  const bool was_open = server.is_open(*uri);
  // A server whose process or connection ends fails the request at once, so running out of time
  // means a live server busy with this file (a generated module of half a megabyte takes pyright
  // 7-10 s): it is given the cold limit, and past that the file is skipped, the server kept.
  const auto limit = std::max(request_limit(server, "documentSymbol"), waits_.cold_request);
  const auto own_deadline = LspServer::Clock::now() + limit;
  auto answer = server.document_symbols(*uri, *text, std::min(own_deadline, deadline), stop);
  if (!answer) {
    if (answer.error() == kRequestTimedOut && !stop.stop_requested()) {
      // The caller's deadline cut the wait short, so the file did not get its full limit and must
      // not be recorded as slow.
      if (deadline < own_deadline) {
        return tl::make_unexpected(
            fmt::format("{}: documentSymbol not answered within the call's time limit", label));
      }
      log_(
          fmt::format("lsp[{}]: documentSymbol for {} not answered after {}ms \u2014 skipping "
                      "the file",
                      config_.id, label, limit.count()));
      // Asking again would cost every later call the same wait, and fail those it makes run
      // out of time.
      if (stamp) {
        std::lock_guard lock(slow_files_mutex_);
        // Replaces the record of an earlier state of the file. With the new stamp the file is
        // skipped until it changes once more.
        slow_files_.insert_or_assign(slow_key, SlowFile{*stamp, limit});
      }
      return tl::make_unexpected(slow_file_failure(label, limit));
    }
    // Reached for a cancelled call too, which leaves a live server in place.
    if (!server.alive()) discard_server(server);
    return tl::make_unexpected(fmt::format("{}: documentSymbol failed: {}", label, answer.error()));
  }
  server.note_answered("documentSymbol");
  // The server need not keep a document it was sent only to be indexed: an open document stays
  // at the text it was sent, while the file on disk may change under it.
  if (!was_open) server.close_document(*uri);
  auto tree = normalize_document_symbol_tree(*answer, label);
  if (!tree)
    return tl::make_unexpected(fmt::format("{}: documentSymbol failed: {}", label, tree.error()));

  // The hash is that of the text that was sent, so the entry stays true to its symbols even if the
  // file has changed since. The flat list is made from the tree once it is in the entry, and both
  // are cached together.
  SymbolCacheEntry entry{std::move(hash), {}, std::move(*tree)};
  flatten_tree_symbols(entry.tree, entry.symbols);
  {
    std::lock_guard lock(symbol_cache_mutex_);
    // There is one entry per label, so new text replaces the old. The cache gets a copy, and the
    // caller may move from the one returned.
    symbol_cache_.insert_or_assign(std::string(label), entry);
  }
  return entry;
}

// Reads and hashes the whole file without asking the server. A file that can't be read counts as
// not fresh. The answer holds for the moment of the check only, as the lock is gone on return.
bool LspSession::cache_is_fresh(std::string_view label, const fs::path& path) {
  const auto text = read_source_text(root_, path, kMaxIndexedFileBytes);
  if (!text) return false;
  const std::string hash = content_hash(*text);
  std::lock_guard lock(symbol_cache_mutex_);
  const auto cached = symbol_cache_.find(label);
  return cached != symbol_cache_.end() && cached->second.hash == hash;
}

// Indexes the files one after another and keeps going past files that fail, collecting their
// messages. An early end still returns what was gathered, with out_of_time or server_stopped set;
// only a failed listing is an error.
tl::expected<SymbolIndexSearch, std::string> LspSession::index_project_symbols(LspServer& server,
                                                                               std::stop_token stop,
                                                                               Deadline deadline) {
  auto files = collect_source_files();
  if (!files) return tl::make_unexpected(files.error());
  SymbolIndexSearch search;
  for (size_t i = 0; i < files->size(); ++i) {
    // Checked before each file, so file i is still undone: with 10 files and i at 7, the message
    // says 3 of 10.
    if (LspServer::Clock::now() >= deadline) {
      search.out_of_time = true;
      search.errors.push_back(
          fmt::format("{} of {} files not indexed: the call's time limit ran out",
                      files->size() - i, files->size()));
      break;
    }
    const fs::path& file = (*files)[i];
    const auto relative = strip_root(root_, file);
    if (!relative) continue;
    const std::string label = label_text(*relative);
    // Must come before the indexing, which stores the entry and would make every file look fresh.
    const bool fresh = cache_is_fresh(label, file);
    auto indexed = index_file_symbols(server, label, file, stop, deadline);
    if (!indexed) {
      search.errors.push_back(std::move(indexed.error()));
      // A server that stopped answering would cost every remaining file its full time limit.
      if (!server.alive() && i + 1 < files->size()) {
        // The current file already has its own message, so the count leaves it out: a stop at i =
        // 3 of 10 files reports 6. On the last file there is nothing left to report and the check
        // after the loop sets the flag.
        search.server_stopped = true;
        search.errors.push_back(
            fmt::format("{} of {} files not indexed: the language server stopped answering",
                        files->size() - i - 1, files->size()));
        break;
      }
      continue;
    }
    // Counts files answered from the cache as well, so cache_hits is a part of this number, not an
    // addition to it.
    search.indexed_files = saturating_increment(search.indexed_files);
    if (fresh) search.cache_hits = saturating_increment(search.cache_hits);
    // Moving is fine because indexed is this call's own copy, not the cached entry.
    search.symbols.insert(search.symbols.end(), std::make_move_iterator(indexed->symbols.begin()),
                          std::make_move_iterator(indexed->symbols.end()));
  }
  // Also catches a server that ended on the last file or after its last good answer.
  // search_symbols_once relies on the flag to leave out its fallback.
  if (!search.server_stopped && !server.alive()) search.server_stopped = true;
  return search;
}

size_t LspSession::symbol_cache_size() const {
  std::lock_guard lock(symbol_cache_mutex_);
  return symbol_cache_.size();
}

}  // namespace korvane::lsp
