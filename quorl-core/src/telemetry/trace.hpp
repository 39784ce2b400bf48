#pragma once

// Trace spans and log events of the framework layer. Everything here does nothing unless a sink
// is attached with set_sink: spans come out disabled, records and events are dropped, and
// enabled() answers false so callers can skip building messages.
//
// Threads: any thread may open spans, record and emit. The current span is per thread; a span
// is entered with Entered around the work it covers and left when that guard goes.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorl::telemetry {

enum class Level { Trace, Debug, Info, Warn, Error };

using FieldValue = std::variant<std::string, std::uint64_t, std::int64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;
};

struct SpanInfo {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;  // 0: no parent
  std::string name;
  std::string target;
  Level level = Level::Info;
  std::vector<std::string> declared_fields;
  std::vector<Field> values;  // the values given at creation, in declaration order
};

struct EventInfo {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::uint64_t span_id = 0;  // the span current on the emitting thread, 0 when none
};

// Receives spans and events. Calls may come from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void span_opened(const SpanInfo& span) = 0;
  virtual void span_recorded(std::uint64_t span_id, const Field& field) = 0;
  virtual void span_closed(std::uint64_t span_id) = 0;
  virtual void event(const EventInfo& event) = 0;
};

// Attaches a sink for the whole process; nullptr detaches. Spans opened earlier keep reporting
// to the sink they were opened with.
void set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);

class Span {
 public:
  // A disabled span: records on it do nothing.
  Span() = default;

  // Opens a span with the current span of this thread as parent.
  static Span open(std::string_view name, std::string_view target, Level level,
                   std::initializer_list<std::string_view> declared_fields,
                   std::vector<Field> values);
  // Opens a span under an explicit parent; a disabled parent means no parent.
  static Span open_with_parent(const Span& parent, std::string_view name, std::string_view target,
                               Level level, std::initializer_list<std::string_view> declared_fields,
                               std::vector<Field> values);

  // The innermost entered span of this thread, or a disabled span.
  static Span current();

  bool is_disabled() const { return state_ == nullptr; }
  std::uint64_t id() const;

  // Takes effect only when the span declares a field of that name.
  void record(std::string_view field, FieldValue value) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend class Entered;
};

// Makes a span current on this thread for the guard's lifetime. Entering a disabled span leaves
// the current span as it was.
class Entered {
 public:
  explicit Entered(const Span& span);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  bool pushed_ = false;
};

// Emits an event inside the current span. Callers that format a costly message test enabled()
// first.
void event(Level level, std::string_view target, std::string message,
           std::vector<Field> fields = {});

}  // namespace quorl::telemetry
