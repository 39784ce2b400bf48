#pragma once

// Notes of what a provider's reader passed over (an event, block or delta type it does not know),
// one short line each, on a channel of their own: trace sinks come and go without touching them.
//
// Any thread may note or listen. Listeners are called on the noting thread, outside the lock;
// a listener must not block, nor end a listening (ending one waits for the notes being
// delivered).

#include <cstdint>
#include <functional>
#include <string_view>

namespace quorl::telemetry {

using NoteListener = std::function<void(std::string_view note)>;

// Listening lasts as long as this value (moved or not); the listener is not called once its
// destructor has returned.
class NoteListening {
 public:
  NoteListening() = default;
  explicit NoteListening(std::uint64_t id) : id_(id) {}
  NoteListening(NoteListening&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  NoteListening& operator=(NoteListening&& other) noexcept;
  NoteListening(const NoteListening&) = delete;
  NoteListening& operator=(const NoteListening&) = delete;
  ~NoteListening();

 private:
  std::uint64_t id_ = 0;
};

[[nodiscard]] NoteListening listen_to_passed_over(NoteListener listener);

// Tells every listener; nothing happens without one.
void note_passed_over(std::string_view note);

}  // namespace quorl::telemetry
