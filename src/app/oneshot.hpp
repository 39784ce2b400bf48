#pragma once

// A one-shot channel: one sender hands at most one value to one receiver.
//
//   auto [tx, rx] = app::oneshot<Answer>();
//   // answering side, any thread:   std::move(tx).send(answer);
//   // waiting side:                 auto got = rx.receive(stop_token);
//
// Dropping the sender without sending closes the channel: the receiver gets
// `RecvError::Closed`. A stop request on the token given to `receive` ends the wait with
// `RecvError::Stopped`. Sending after the receiver was dropped fails and gives the value back.
// Both halves are move-only; each may live on a different thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tl/expected.hpp>
#include <utility>

namespace korvane::app {

enum class RecvError { Closed, Stopped };

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {
template <class T>
struct OneshotShared {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers `value`; gives it back when the receiver is gone.
  tl::expected<void, T> send(T value) && {
    auto shared = std::move(shared_);
    std::unique_lock lock(shared->mutex);
    if (shared->receiver_gone) {
      shared->sender_gone = true;
      return tl::unexpected(std::move(value));
    }
    shared->value = std::move(value);
    shared->sender_gone = true;
    lock.unlock();
    shared->ready.notify_all();
    return {};
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> s) : shared_(std::move(s)) {}

  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Blocks until the value arrives, the sender is dropped or `stop` is requested. A value that
  // has arrived wins over a stop request.
  tl::expected<T, RecvError> receive(std::stop_token stop = {}) {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, stop, [&] { return shared_->value || shared_->sender_gone; });
    if (shared_->value) {
      T out = std::move(*shared_->value);
      shared_->value.reset();
      return out;
    }
    if (shared_->sender_gone) return tl::unexpected(RecvError::Closed);
    return tl::unexpected(RecvError::Stopped);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> s) : shared_(std::move(s)) {}

  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }
    shared_.reset();
  }

  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto shared = std::make_shared<detail::OneshotShared<T>>();
  return {OneshotSender<T>(shared), OneshotReceiver<T>(shared)};
}

}  // namespace korvane::app
