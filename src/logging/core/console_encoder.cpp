/*
 * Formats log entries as tab-separated console lines and provides the time-stamp helpers they use.
 * ISO time stamps keep a per-thread cache of the formatted date, clock time and zone for the last
 * second seen. A global generation counter, bumped by ResetZoneCache, invalidates every thread's
 * cache at once. EncodeEntry writes the time, level, optional trace id and caller, message and
 * stack into the caller's Buffer in that order.
 */
#include "logging/core/console_encoder.hpp"

#include <time.h>

#include <atomic>
#include <cstdint>

#include "logging/core/level.hpp"

namespace gw::logging::core {
namespace {

constexpr char kSeparator = '\t';

// Bumped to make the per-thread time caches stale.
std::atomic<std::uint32_t> zone_generation{0};

// The date, clock time and zone of the last second a thread formatted: lines within the same
// second reuse it, so the zone is looked up (localtime_r) once per second and thread.
struct SecondCache {
  // These start values match no real second and no generation (the counter starts at 0), so a
  // thread's first time stamp always fills the cache.
  std::int64_t second = INT64_MIN;
  std::uint32_t generation = UINT32_MAX;
  char date_time[20];  // 2024-03-05T14:07:09
  char zone[6];        // Z or +0800
  std::size_t zone_length = 0;
};

// Writes the last two decimal digits of v, zero-padded: 7 gives "07".
void put2(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// Four digits in two pairs: 2024 gives "20" then "24".
void put4(char* at, int v) {
  put2(at, v / 100 % 100);
  put2(at + 2, v % 100);
}

// YYYY-MM-DD?hh:mm:ss into 19 bytes.
void putDateTime(char* at, const struct tm& tm, char between) {
  put4(at, tm.tm_year + 1900);
  at[4] = '-';
  put2(at + 5, tm.tm_mon + 1);
  at[7] = '-';
  put2(at + 8, tm.tm_mday);
  at[10] = between;
  put2(at + 11, tm.tm_hour);
  at[13] = ':';
  put2(at + 14, tm.tm_min);
  at[16] = ':';
  put2(at + 17, tm.tm_sec);
}

// +hhmm / -hhmm; returns 5.
std::size_t putOffset(char* at, long offset_seconds) {
  // Example: -16200 seconds is 270 minutes, written as "-0430".
  at[0] = offset_seconds < 0 ? '-' : '+';
  const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  put2(at + 1, static_cast<int>(minutes / 60));
  put2(at + 3, static_cast<int>(minutes % 60));
  return 5;
}

struct Split {
  std::int64_t second;
  int millis;
};

// Splits into whole seconds and milliseconds, flooring below zero too: -1 ms gives second -1 and
// millis 999 rather than 0 and -1.
Split split(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  std::int64_t second = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --second;
  }
  return {second, static_cast<int>(rest)};
}

}  // namespace

// Example: "src/http/server.cpp" gives "http/server.cpp"; "a/b.cpp" and "/a.cpp" come back whole.
std::string_view TrimmedPath(std::string_view file) {
  const std::size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  const std::size_t second = file.rfind('/', last - 1);
  if (second == std::string_view::npos) return file;
  return file.substr(second + 1);
}

void AppendIso8601(Buffer& out, std::chrono::system_clock::time_point t) {
  thread_local SecondCache cache;
  const Split s = split(t);
  // The load is relaxed: a thread only needs to see the bump eventually, and then it rebuilds its
  // cache.
  const std::uint32_t generation = zone_generation.load(std::memory_order_relaxed);
  if (s.second != cache.second || generation != cache.generation) {
    const auto seconds = static_cast<time_t>(s.second);
    struct tm tm {};
    localtime_r(&seconds, &tm);
    putDateTime(cache.date_time, tm, 'T');
    // A zero offset is written as "Z", so the zone takes 1 or 5 bytes.
    if (tm.tm_gmtoff == 0) {
      cache.zone[0] = 'Z';
      cache.zone_length = 1;
    } else {
      cache.zone_length = putOffset(cache.zone, tm.tm_gmtoff);
    }
    cache.second = s.second;
    cache.generation = generation;
  }
  // This reserves room for the longest form: 19 date-time bytes, ".mmm" and a 5-byte zone. Only
  // the bytes actually used are committed.
  char* at = out.tail(19 + 4 + 5);
  std::memcpy(at, cache.date_time, 19);
  at[19] = '.';
  // Example: 42 ms gives '0' followed by "42", i.e. ".042".
  at[20] = static_cast<char>('0' + s.millis / 100);
  put2(at + 21, s.millis % 100);
  std::memcpy(at + 23, cache.zone, cache.zone_length);
  out.commit(23 + cache.zone_length);
}

// Unlike AppendIso8601, this uses no cache: it is called only for the logger's error reports.
void AppendTimeText(Buffer& out, std::chrono::system_clock::time_point t, bool utc) {
  const Split s = split(t);
  const auto seconds = static_cast<time_t>(s.second);
  struct tm tm {};
  if (utc) {
    gmtime_r(&seconds, &tm);
  } else {
    localtime_r(&seconds, &tm);
  }
  char* at = out.tail(19 + 4 + 6);
  putDateTime(at, tm, ' ');
  at[19] = '.';
  at[20] = static_cast<char>('0' + s.millis / 100);
  put2(at + 21, s.millis % 100);
  at[23] = ' ';
  // The offset is always written as digits, so UTC shows "+0000" instead of "Z".
  out.commit(24 + putOffset(at + 24, utc ? 0 : tm.tm_gmtoff));
}

void ResetZoneCache() { zone_generation.fetch_add(1, std::memory_order_relaxed); }

void ConsoleEncoder::EncodeEntry(const Entry& entry, Buffer& out) const {
  AppendIso8601(out, entry.Time);
  out.push_back(kSeparator);

  // Every level this system issues has a fixed name; others take the slow path.
  switch (entry.Level) {
    case Level::Trace:
      out.append("TRACE");
      break;
    case Level::Debug:
      out.append("DEBUG");
      break;
    case Level::Info:
      out.append("INFO");
      break;
    case Level::Warn:
      out.append("WARN");
      break;
    case Level::Error:
      out.append("ERROR");
      break;
    default:
      out.append(CapitalString(entry.Level));
      break;
  }

  // The trace id and caller columns are written only when the caller is known; otherwise the level
  // is followed directly by the message.
  if (entry.Caller.Defined) {
    out.push_back(kSeparator);
    out.push_back('[');
    // With no id source, or an id of 0, a fixed placeholder keeps the column the same shape.
    const std::uint64_t id = trace_id_ != nullptr ? trace_id_() : 0;
    if (id == 0) {
      out.append("f00000000");
    } else {
      out.appendUint(id);
    }
    out.push_back(']');
    out.push_back(kSeparator);
    out.push_back('[');
    out.append(TrimmedPath(entry.Caller.File));
    out.push_back(':');
    out.appendInt(entry.Caller.Line);
    out.push_back(']');
  }

  out.push_back(kSeparator);
  out.append(entry.Message);
  // A stack goes on its own lines after the message, and the entry always ends with a line feed.
  if (!entry.Stack.empty()) {
    out.push_back('\n');
    out.append(entry.Stack);
  }
  out.push_back('\n');
}

}  // namespace gw::logging::core
