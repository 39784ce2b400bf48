/*
 * Stores and removes one-time senders under a mutex, so a stored sender is handed out at most
 * once.
 */
#include "modules/agents/pending_approvals.hpp"

#include <utility>

namespace korvane::agents {

void PendingApprovals::insert(const std::string& call_id, ApprovalSender sender) const {
  // Declared before the lock, so it is destroyed after the unlock.
  std::optional<ApprovalSender> displaced;
  std::lock_guard lock(shared_->mutex);
  auto [it, inserted] = shared_->senders.try_emplace(call_id, std::move(sender));
  if (!inserted) {
    displaced.emplace(std::move(it->second));
    // try_emplace leaves `sender` unmoved when the key exists, so it can still be moved here.
    it->second = std::move(sender);
  }
}

std::optional<ApprovalSender> PendingApprovals::take(const std::string& call_id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->senders.find(call_id);
  if (it == shared_->senders.end()) return std::nullopt;
  std::optional<ApprovalSender> out(std::move(it->second));
  shared_->senders.erase(it);
  return out;
}

}  // namespace korvane::agents
