/*
 * Keeps a process-wide list of listeners and delivers each note to those registered when it
 * arrives. Delivery copies the list under the mutex and calls outside it, while the delivering
 * count lets an ending listening wait until those calls are over.
 */
#include "telemetry/notes.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorl::telemetry {
namespace {

struct Listener {
  std::uint64_t id;
  // Shared, so a delivery in progress keeps the function alive after its entry is erased.
  std::shared_ptr<const NoteListener> call;
};

struct Listeners {
  std::mutex mutex;
  std::condition_variable calls_ended;
  std::vector<Listener> list;
  std::uint64_t next_id = 1;
  // Notes being delivered: an ending listening waits for them, so that its listener is never
  // called after it ended.
  std::size_t delivering = 0;
};

Listeners& listeners() {
  static Listeners* all = new Listeners();  // never destroyed: notes may come during exit
  return *all;
}

void stop_listening(std::uint64_t id) {
  // Id 0 marks a default or moved-from listening; real ids start at 1.
  if (id == 0) return;
  Listeners& all = listeners();
  std::unique_lock lock(all.mutex);
  // Erased before the wait, so notes arriving meanwhile no longer pick this listener up.
  std::erase_if(all.list, [id](const Listener& l) { return l.id == id; });
  all.calls_ended.wait(lock, [&] { return all.delivering == 0; });
}

}  // namespace

NoteListening& NoteListening::operator=(NoteListening&& other) noexcept {
  if (this != &other) {
    // The old listening ends first, which may block until running deliveries finish.
    stop_listening(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

NoteListening::~NoteListening() { stop_listening(id_); }

NoteListening listen_to_passed_over(NoteListener listener) {
  Listeners& all = listeners();
  std::lock_guard lock(all.mutex);
  const std::uint64_t id = all.next_id++;
  all.list.push_back({id, std::make_shared<const NoteListener>(std::move(listener))});
  return NoteListening(id);
}

void note_passed_over(std::string_view note) {
  Listeners& all = listeners();
  std::vector<std::shared_ptr<const NoteListener>> calls;
  {
    std::lock_guard lock(all.mutex);
    if (all.list.empty()) return;
    for (const auto& l : all.list) calls.push_back(l.call);
    // Counted under the same lock as the copy, so stop_listening() cannot slip in between.
    ++all.delivering;
  }
  for (const auto& call : calls) (*call)(note);
  std::lock_guard lock(all.mutex);
  if (--all.delivering == 0) all.calls_ended.notify_all();
}

}  // namespace quorl::telemetry
