#pragma once

// The process's resident size for the benchmarks that report memory, from /proc/self/status, and
// other counters of /proc files.

#include <fstream>
#include <string>

namespace bench {

// A "name: value" field of a /proc file ("VmRSS" of /proc/self/status, "wchar" of
// /proc/self/io); -1 when it is missing.
inline long long proc_field(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is missing.
inline long status_kib(const char* field) {
  return static_cast<long>(proc_field("/proc/self/status", field));
}

// Resets the peak resident size to the current size (Linux 4.0 and later).
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
