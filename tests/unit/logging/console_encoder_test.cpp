/*
 * Tests the console text encoder: ISO 8601 and report time stamps under chosen zones, trimming of
 * source paths, the tab-separated line for each entry, level names and Buffer growth. ZoneScope
 * sets the TZ variable, then re-reads it in the C library and drops the encoder's cached zone, so
 * each case sees only the zone it names. The scope must outlive the encoding it covers and
 * restores the previous zone when it ends.
 */
#include "logging/core/console_encoder.hpp"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logging/core/level.hpp"

namespace gw::logging::core {
namespace {

using namespace std::chrono_literals;

// 2024-03-05 06:07:09.042 UTC.
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 6h + 7min + 9s + 42ms;

// Sets the local zone of the test process for the length of a scope.
class ZoneScope {
 public:
  // Keeps the previous TZ, if there was one, so the destructor can restore it or unset it.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    apply();
  }
  ~ZoneScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    apply();
  }

 private:
  // tzset re-reads TZ, and ResetZoneCache comes after it so the encoder does not keep an offset
  // worked out under the old zone.
  static void apply() {
    ::tzset();
    ResetZoneCache();
  }
  std::optional<std::string> saved_;
};

// Returns a copy, since the Buffer holding the text ends with this call.
std::string iso8601(std::chrono::system_clock::time_point t) {
  Buffer out;
  AppendIso8601(out, t);
  return std::string(out.view());
}

TEST(ConsoleEncoder, TimeStampCarriesMillisecondsAndZone) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point time;
    std::string stamp;
  };
  // kTime is 06:07:09.042 UTC, so CST-8, eight hours east, gives 14:07:09.042+0800. Adding 18h
  // crosses midnight to 08:07 the next day, and EST5 gives -0500. One millisecond before the epoch
  // must show the previous second with .999.
  const Case cases[] = {
      {"UTC0", kTime, "2024-03-05T06:07:09.042Z"},
      {"CST-8", kTime, "2024-03-05T14:07:09.042+0800"},
      {"CST-8", kTime - 42ms, "2024-03-05T14:07:09.000+0800"},
      {"CST-8", kTime + 957ms, "2024-03-05T14:07:09.999+0800"},
      {"CST-8", kTime + 18h, "2024-03-06T08:07:09.042+0800"},
      {"EST5", kTime, "2024-03-05T01:07:09.042-0500"},
      {"IST-5:30", kTime, "2024-03-05T11:37:09.042+0530"},
      {"UTC0", std::chrono::system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    // The scope is inside the loop, so each case restores the zone before the next one sets its
    // own.
    ZoneScope zone(c.tz);
    EXPECT_EQ(iso8601(c.time), c.stamp);
    // Again from the per-second cache.
    EXPECT_EQ(iso8601(c.time), c.stamp);
  }
}

TEST(ConsoleEncoder, ReportTimeIsLocalOrUtc) {
  ZoneScope zone("CST-8");
  Buffer local;
  // The last argument picks UTC (true) or local time (false). Both forms put a blank before the
  // offset and write UTC as +0000, unlike the Z of the ISO stamp.
  AppendTimeText(local, kTime, false);
  EXPECT_EQ(local.view(), "2024-03-05 14:07:09.042 +0800");
  Buffer utc;
  AppendTimeText(utc, kTime, true);
  EXPECT_EQ(utc.view(), "2024-03-05 06:07:09.042 +0000");
}

TEST(ConsoleEncoder, TrimmedPathKeepsTheLastDirectory) {
  struct Case {
    std::string_view file;
    std::string_view trimmed;
  };
  // The last directory and the file name are kept. A path with one separator or none comes back
  // whole, including the leading slash of "/peer".
  const Case cases[] = {
      {"/build/src/proxy/peer", "proxy/peer"},
      {"/work/main/src/main/routes.cpp", "main/routes.cpp"},
      {"proxy/peer", "proxy/peer"},
      {"/peer", "/peer"},
      {"peer", "peer"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(TrimmedPath(c.file), c.trimmed);
  }
}

// Task id sources for ConsoleEncoder; the second case expects a zero id to print as "[f00000000]".
std::uint64_t taskSeven() { return 7; }
std::uint64_t noTask() { return 0; }

TEST(ConsoleEncoder, LineJoinsItemsWithTabs) {
  ZoneScope zone("CST-8");
  Entry entry;
  entry.Time = kTime;
  entry.Level = Level::Warn;
  entry.Caller = {true, "/build/src/proxy/peer", 58, "NewPeer"};
  entry.Message = "dial failed";
  struct Case {
    std::string_view name;
    ConsoleEncoder::TraceIdSource trace;
    Entry entry;
    std::string line;
  };
  Entry no_caller = entry;
  no_caller.Caller = {};
  Entry empty = entry;
  empty.Message = "";
  Entry error = entry;
  error.Level = Level::Error;
  error.Stack = "main\n\t/src/main.cpp:3";
  Entry multi = entry;
  multi.Message = "a\nb";
  Entry odd = entry;
  odd.Level = static_cast<Level>(9);
  // Items join with tabs: stamp, capital level, task id and trimmed caller with line, both in
  // brackets, then the message. Without a caller both the task and caller items go. A stack
  // follows the message on its own lines, line feeds in a message are kept, and an unknown level
  // prints as LEVEL(n).
  const Case cases[] = {
      {"warn", &taskSeven, entry,
       "2024-03-05T14:07:09.042+0800\tWARN\t[7]\t[proxy/peer:58]\tdial failed\n"},
      {"no task", &noTask, entry,
       "2024-03-05T14:07:09.042+0800\tWARN\t[f00000000]\t[proxy/peer:58]\tdial failed\n"},
      {"no caller", &taskSeven, no_caller, "2024-03-05T14:07:09.042+0800\tWARN\tdial failed\n"},
      {"empty message", &taskSeven, empty,
       "2024-03-05T14:07:09.042+0800\tWARN\t[7]\t[proxy/peer:58]\t\n"},
      {"stack", &taskSeven, error,
       "2024-03-05T14:07:09.042+0800\tERROR\t[7]\t[proxy/peer:58]\tdial failed\nmain\n\t/src/"
       "main.cpp:3\n"},
      {"line feeds", &taskSeven, multi,
       "2024-03-05T14:07:09.042+0800\tWARN\t[7]\t[proxy/peer:58]\ta\nb\n"},
      {"other level", &taskSeven, odd,
       "2024-03-05T14:07:09.042+0800\tLEVEL(9)\t[7]\t[proxy/peer:58]\tdial failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    // A fresh Buffer for each case, so lines from earlier cases do not pile up.
    ConsoleEncoder(c.trace).EncodeEntry(c.entry, out);
    EXPECT_EQ(out.view(), c.line);
  }
}

TEST(Level, NamesAndCapitalNames) {
  struct Case {
    int value;
    std::string name;
    std::string capital;
  };
  // Only -1 to 6 have names; any other value, down to -128, prints as Level(n) or LEVEL(n).
  const Case cases[] = {
      {-1, "trace", "TRACE"},
      {0, "debug", "DEBUG"},
      {1, "info", "INFO"},
      {2, "warn", "WARN"},
      {3, "error", "ERROR"},
      {4, "dpanic", "DPANIC"},
      {5, "panic", "PANIC"},
      {6, "fatal", "FATAL"},
      {7, "Level(7)", "LEVEL(7)"},
      {-2, "Level(-2)", "LEVEL(-2)"},
      {-128, "Level(-128)", "LEVEL(-128)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto level = static_cast<Level>(c.value);
    EXPECT_EQ(String(level), c.name);
    EXPECT_EQ(CapitalString(level), c.capital);
  }
}

TEST(Buffer, GrowsPastItsFirstCapacityAndKeepsIt) {
  Buffer buffer;
  // A new Buffer starts with 1024 bytes. 3000 bytes make it grow, and clear empties it while
  // keeping the grown capacity.
  EXPECT_EQ(buffer.capacity(), 1024u);
  const std::string long_text(3000, 'x');
  buffer.append(long_text);
  buffer.appendInt(-12);
  EXPECT_EQ(buffer.view(), long_text + "-12");
  const std::size_t grown = buffer.capacity();
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), grown);
}

}  // namespace
}  // namespace gw::logging::core
