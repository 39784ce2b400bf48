#pragma once

// The map of tool calls waiting for the user's approval, keyed by internal call id. The shell
// registers one empty map as a state; the run's permission hook and its clones share it. The
// hook inserts a sender and waits on its receiver; the answering side takes the sender out and
// sends. The lock is held only for one insert or take, never while waiting.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "app/oneshot.hpp"

namespace korvane::agents {

struct Approve {};
struct Deny {
  std::optional<std::string> message;
};
// The user's answer to an approval request.
using ApprovalResponse = std::variant<Approve, Deny>;

using ApprovalSender = app::OneshotSender<ApprovalResponse>;

// A shared handle: copies address the same map.
class PendingApprovals {
 public:
  PendingApprovals() : shared_(std::make_shared<Shared>()) {}

  // Stores `sender` under `call_id`; a sender already stored there is dropped (outside the
  // lock), which closes its channel.
  void insert(const std::string& call_id, ApprovalSender sender) const;
  // Takes the sender for `call_id` out of the map, for answering.
  std::optional<ApprovalSender> take(const std::string& call_id) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::string, ApprovalSender> senders;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::agents
