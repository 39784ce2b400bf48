#pragma once

// A trace sink that keeps every span and event in memory, for tests that check what the
// framework reports. Attached for the recorder's lifetime.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/trace.hpp"

namespace korvane::testing {

struct RecordedSpan {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  std::string name;
  std::string target;
  std::vector<std::string> declared_fields;
  std::map<std::string, quorl::telemetry::FieldValue> fields;
  bool closed = false;

  // The field's text, or its number written in decimal; nullopt when never set.
  std::optional<std::string> text(const std::string& field) const;
};

class TraceRecorder {
 public:
  explicit TraceRecorder(quorl::telemetry::Level min_level = quorl::telemetry::Level::Trace);
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  std::vector<RecordedSpan> spans() const;
  std::vector<RecordedSpan> spans_named(const std::string& name) const;
  std::vector<quorl::telemetry::EventInfo> events() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace korvane::testing
