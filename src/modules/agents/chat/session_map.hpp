#pragma once

// A mutex-guarded map from chat session id to a shared handle: the common shape of the stream
// registries. Removal is by identity, so a run never removes a later run's entry for its session.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace korvane::agents::chat {

template <typename T>
class SessionMap {
 public:
  using Handle = std::shared_ptr<T>;

  SessionMap() = default;
  // Movable so that the shell can take a fresh registry by value; the mutex is not moved.
  SessionMap(SessionMap&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    entries_ = std::move(other.entries_);
  }
  SessionMap& operator=(SessionMap&&) = delete;

  // Registers `handle` under `session_id`, replacing (and releasing) any earlier entry.
  void insert(const std::string& session_id, Handle handle) {
    Handle replaced;
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(session_id, handle);
    if (!inserted) replaced = std::exchange(it->second, std::move(handle));
  }

  // Removes the entry under `session_id` only if it is `handle` itself.
  void remove_own(const std::string& session_id, const Handle& handle) {
    Handle removed;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end() || it->second != handle) return;
    removed = std::move(it->second);
    entries_.erase(it);
  }

  // The entry registered under `session_id`, or null.
  Handle find(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    return it == entries_.end() ? nullptr : it->second;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handle> entries_;
};

}  // namespace korvane::agents::chat

namespace korvane::agents::chat {

// Holds one registration in a `SessionMap` for as long as it lives, and removes exactly that
// registration when it is destroyed.
template <typename T>
class SessionRegistration {
 public:
  SessionRegistration(SessionMap<T>& map, std::string session_id, std::shared_ptr<T> handle)
      : map_(&map), session_id_(std::move(session_id)), handle_(std::move(handle)) {
    map_->insert(session_id_, handle_);
  }
  SessionRegistration(SessionRegistration&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)),
        session_id_(std::move(other.session_id_)),
        handle_(std::move(other.handle_)) {}
  SessionRegistration& operator=(SessionRegistration&& other) noexcept {
    if (this != &other) {
      release();
      map_ = std::exchange(other.map_, nullptr);
      session_id_ = std::move(other.session_id_);
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;
  ~SessionRegistration() { release(); }

  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<T>& handle() const { return handle_; }

 private:
  void release() {
    if (map_ != nullptr) std::exchange(map_, nullptr)->remove_own(session_id_, handle_);
  }

  SessionMap<T>* map_;
  std::string session_id_;
  std::shared_ptr<T> handle_;
};

}  // namespace korvane::agents::chat
