#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "logging/core/buffer.hpp"
#include "logging/core/entry.hpp"

namespace gw::logging::core {

// Turns an entry into one console line: time stamp, level, [trace id], [dir/file:line] and the
// message, joined by tabs, then the stack lines of an error, then a line feed.
class ConsoleEncoder {
 public:
  // The id of the calling task; 0 when none could be had.
  using TraceIdSource = std::uint64_t (*)();

  explicit ConsoleEncoder(TraceIdSource trace_id) : trace_id_(trace_id) {}

  void EncodeEntry(const Entry& entry, Buffer& out) const;

 private:
  TraceIdSource trace_id_;
};

// The part of a source path after its second-to-last "/", or the whole path when it has fewer
// than two.
std::string_view TrimmedPath(std::string_view file);

// Appends the local time as 2024-03-05T14:07:09.042+0800 (or ...042Z at offset zero).
void AppendIso8601(Buffer& out, std::chrono::system_clock::time_point t);

// Appends a time for the logger's own error reports: 2024-03-05 14:07:09.042 +0800, in local
// time or in UTC.
void AppendTimeText(Buffer& out, std::chrono::system_clock::time_point t, bool utc);

// Makes every thread read the local zone afresh at its next time stamp (after tzset()).
void ResetZoneCache();

}  // namespace gw::logging::core
