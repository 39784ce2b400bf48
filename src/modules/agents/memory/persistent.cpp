/*
 * Ranks stored entries against a query by weighted substring matches, formats a list of entries as
 * text and records that entries were used. For ranking, the query is cut into tokens, the active
 * entries are reduced to one per kind and key, and the survivors are scored, sorted and cut to the
 * limit. scope_rank serves twice: when duplicates compete and when scores tie. Rendering and
 * marking share no state with the ranking and work on whatever list they are given.
 */
#include "modules/agents/memory/persistent.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace korvane::agents::memory {

namespace {

// Any other scope ranks lowest, so an unknown value loses to a project or session entry instead of
// failing.
int scope_rank(std::string_view scope) {
  if (scope == "session") return 2;
  if (scope == "project") return 1;
  return 0;
}

int kind_bonus(std::string_view kind) {
  if (kind == "decision") return 2;
  if (kind == "constraint") return 3;
  if (kind == "work_state") return 1;
  return 0;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Runs of ASCII letters and digits of at least 3 bytes, lower-cased; repeats are kept.
std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < query.size()) {
    // Bytes of 0x80 and above are separators too, so a word with an accented UTF-8 letter is split
    // there.
    if (!is_ascii_alnum(query[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < query.size() && is_ascii_alnum(query[end])) ++end;
    if (end - i >= 3) tokens.push_back(quorl::text::ascii_lowercase(query.substr(i, end - i)));
    i = end;
  }
  return tokens;
}

// A token counts once per field however often it occurs there, and it also matches inside longer
// words. For a constraint, "auth" found in key and summary gives 5 + 6 = 11, plus the bonus of 3
// makes 14. A token repeated in the query adds its points again.
int score(const PersistentMemory& memory, const std::vector<std::string>& tokens) {
  const std::string kind = quorl::text::ascii_lowercase(memory.kind);
  const std::string key = quorl::text::ascii_lowercase(memory.key);
  const std::string summary = quorl::text::ascii_lowercase(memory.summary);
  const std::string detail = quorl::text::ascii_lowercase(memory.detail);
  int total = 0;
  for (const auto& token : tokens) {
    if (kind.find(token) != std::string::npos) total += 3;
    if (key.find(token) != std::string::npos) total += 5;
    if (summary.find(token) != std::string::npos) total += 6;
    if (detail.find(token) != std::string::npos) total += 2;
  }
  // The bonus needs a match first; otherwise an unrelated decision or constraint would score above
  // zero and pass the filter in select_relevant.
  return total > 0 ? total + kind_bonus(memory.kind) : 0;
}

constexpr std::string_view kMarkUsedSql =
    "UPDATE persistent_memories\n"
    "             SET last_used_at = datetime('now')\n"
    "             WHERE id = ?1";

}  // namespace

std::vector<PersistentMemory> select_relevant(const std::vector<PersistentMemory>& memories,
                                              std::string_view query, std::size_t limit) {
  if (memories.empty() || limit == 0) return {};
  const std::vector<std::string> tokens = query_tokens(query);
  if (tokens.empty()) return {};

  // One memory per (kind, key): the higher scope wins, then the newer `updated_at`. Entries keep
  // the position at which their key was first seen.
  std::vector<const PersistentMemory*> kept;
  // The keys are views into the strings of `memories`, which outlives this map.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> slot_of;
  for (const auto& memory : memories) {
    if (memory.status != "active") continue;
    auto [it, inserted] = slot_of.try_emplace({memory.kind, memory.key}, kept.size());
    if (inserted) {
      kept.push_back(&memory);
      continue;
    }
    // A reference to the slot itself, so assigning to it swaps the entry in place and the indexes
    // in slot_of stay valid.
    const PersistentMemory*& held = kept[it->second];
    const int rank = scope_rank(memory.scope);
    const int held_rank = scope_rank(held->scope);
    // Timestamps are compared as text, so newer means greater in string order; on equal text the
    // entry seen first stays.
    if (rank > held_rank || (rank == held_rank && memory.updated_at > held->updated_at)) {
      held = &memory;
    }
  }

  struct Scored {
    const PersistentMemory* memory;
    int score;
  };
  std::vector<Scored> scored;
  for (const auto* memory : kept) {
    if (int s = score(*memory, tokens); s > 0) scored.push_back({memory, s});
  }
  // Stability leaves entries equal in score, scope and timestamp in the order of `kept`.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    const int ra = scope_rank(a.memory->scope);
    const int rb = scope_rank(b.memory->scope);
    if (ra != rb) return ra > rb;
    return a.memory->updated_at > b.memory->updated_at;
  });

  std::vector<PersistentMemory> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(*scored[i].memory);
  return out;
}

std::optional<std::string> render_injection(const std::vector<PersistentMemory>& memories) {
  if (memories.empty()) return std::nullopt;
  std::string out;
  for (const auto& memory : memories) {
    // The break goes before each entry but the first, so the text has no trailing newline.
    if (!out.empty()) out += '\n';
    out += "- [";
    out += memory.scope;
    out += ':';
    out += memory.kind;
    out += "] ";
    out += quorl::text::trim_unicode_whitespace(memory.summary);
    out += " \xE2\x80\x94 ";
    out += quorl::text::trim_unicode_whitespace(memory.detail);
  }
  return out;
}

tl::expected<void, std::string> mark_used(db::Connection& connection,
                                          const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto updated = connection.execute(kMarkUsedSql, id);
    if (!updated) return tl::unexpected(updated.error().to_string());
  }
  return {};
}

}  // namespace korvane::agents::memory
