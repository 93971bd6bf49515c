#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "logging/core/arg.hpp"
#include "logging/core/level.hpp"

// The process-wide leveled logger: every entry goes to the rotating log file and to standard
// output under one threshold. Calls name their own source line (std::source_location).
namespace gw::logging {

// Builds the process-wide logger once at start-up; stops the process when the level text is not
// one of "trace", "debug", "info", "warn", "error" or the log directory cannot be made.
void SetLoggerCfg(std::string_view log_dir, std::string_view file_name, std::string_view level,
                  std::int64_t rotate_size, std::int64_t max_count, std::int64_t save_days,
                  bool compress, bool local_time);

// Whether a path can be looked up: false without error when it does not exist, the lookup's
// error for any other failure.
Result<bool> PathFileExist(std::string_view path);

// Makes sure the log directory exists, telling standard output what it found or made; stops the
// process when the directory cannot be looked up or made.
void InitLogDirectory(std::string_view dir);

namespace detail {

// One value handed to a logging call, without copying it.
using Arg = core::Arg;

// The threshold; entries below it cost one atomic load. Nothing is enabled before set-up, so
// calls made that early are dropped.
extern std::atomic<int> threshold;

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}

// Formats and writes one entry. An empty template (has_template false) joins the values.
void Write(Level level, std::string_view templ, bool has_template, std::span<const Arg> args,
           const std::source_location& where);

// Points the logger's standard output and standard error at other descriptors (tests capture
// them in pipes or files). Applies to the set-up messages and to loggers built afterwards.
void SetStandardStreams(int out_fd, int err_fd);

// Values are passed through as they are: Arg views texts and error codes for the length of the
// call.
template <class T>
decltype(auto) Keep(const T& v) {
  return v;
}

template <class... Args>
void Log(Level level, std::string_view templ, bool has_template, const std::source_location& where,
         const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    Write(level, templ, has_template, {}, where);
  } else {
    const Arg list[] = {Arg(args)...};
    Write(level, templ, has_template, list, where);
  }
}

template <class... Args>
void LogValues(Level level, const std::source_location& where, const Args&... args) {
  if (!Enabled(level)) return;
  Log(level, {}, false, where, args...);
}

// The first value of a values-only call, with the location of the statement that passed it.
struct FirstValue {
  Arg arg;
  std::source_location where;
  template <class T>
  requires std::constructible_from<Arg, const T&> FirstValue(
      const T& v, std::source_location w = std::source_location::current())
      : arg(v), where(w) {}
};

}  // namespace detail

// A printf-style template ("%v", "%s", "%d" and the other printf verbs) with the location of the
// statement that passed it.
struct Template {
  std::string_view text;
  std::source_location where;
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Template(
      const T& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

#define GW_LOGGING_FORMATTED(Name, LEVEL)                              \
  template <class... Args>                                             \
  void Name(Template templ, const Args&... args) {                     \
    if (!detail::Enabled(Level::LEVEL)) return;                        \
    detail::Log(Level::LEVEL, templ.text, true, templ.where, args...); \
  }

// Values-only operations are functions (not class templates), so that a call with one plain
// name, such as logging::Error(err), is a call and never the declaration of a variable.
#define GW_LOGGING_VALUES(Name, LEVEL)                                             \
  inline void Name(std::source_location where = std::source_location::current()) { \
    if (!detail::Enabled(Level::LEVEL)) return;                                    \
    detail::Write(Level::LEVEL, {}, false, {}, where);                             \
  }                                                                                \
  template <class... Args>                                                         \
  void Name(detail::FirstValue first, const Args&... rest) {                       \
    if (!detail::Enabled(Level::LEVEL)) return;                                    \
    const detail::Arg list[] = {first.arg, detail::Arg(rest)...};                  \
    detail::Write(Level::LEVEL, {}, false, list, first.where);                     \
  }

GW_LOGGING_VALUES(Trace, Trace)
GW_LOGGING_FORMATTED(Debugf, Debug)
GW_LOGGING_VALUES(Info, Info)
GW_LOGGING_FORMATTED(Infof, Info)
GW_LOGGING_VALUES(Warn, Warn)
GW_LOGGING_FORMATTED(Warnf, Warn)
GW_LOGGING_VALUES(Error, Error)
GW_LOGGING_FORMATTED(Errorf, Error)

#undef GW_LOGGING_FORMATTED
#undef GW_LOGGING_VALUES

}  // namespace gw::logging
