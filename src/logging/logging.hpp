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

// The process-wide leveled logger: every entry goes to the rotating log file and to standard
// output under one threshold. Calls name their own source line (std::source_location).
namespace gw::logging {

enum class Level : std::int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  DPanic = 4,
  Panic = 5,
  Fatal = 6,
};

// Builds the process-wide logger once at start-up; stops the process when the level text is not
// one of "trace", "debug", "info", "warn", "error" or the log directory cannot be made.
void SetLoggerCfg(std::string_view log_dir, std::string_view file_name, std::string_view level,
                  std::int64_t rotate_size, std::int64_t max_count, std::int64_t save_days,
                  bool compress, bool local_time);

namespace detail {

// One value handed to a logging call, without copying it.
struct Arg {
  enum class Kind : std::uint8_t { Text, Int, Uint, Float, Bool, Err, Pointer };
  Kind kind;
  union {
    std::string_view text;  // Text, Err (the error's message)
    std::int64_t i;
    std::uint64_t u;
    double f;
    bool b;
    const void* p;
  };

  Arg(std::string_view s) : kind(Kind::Text), text(s) {}
  Arg(const std::string& s) : kind(Kind::Text), text(s) {}
  Arg(const char* s) : kind(Kind::Text), text(s != nullptr ? std::string_view(s) : "<nil>") {}
  Arg(bool v) : kind(Kind::Bool), b(v) {}
  template <std::signed_integral T>
  Arg(T v) : kind(Kind::Int), i(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind(Kind::Uint), u(v) {}
  template <std::floating_point T>
  Arg(T v) : kind(Kind::Float), f(v) {}
  Arg(const gw::Error& e) : kind(Kind::Err), text(e.message()) {}
  Arg(const void* v) : kind(Kind::Pointer), p(v) {}
};

// The threshold; entries below it cost one atomic load.
extern std::atomic<int> threshold;

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}

// Formats and writes one entry. An empty template (has_template false) joins the values.
void Write(Level level, std::string_view templ, bool has_template, std::span<const Arg> args,
           const std::source_location& where);

// Keeps an error_code's message alive for the length of the call.
inline std::string Keep(const boost::system::error_code& ec) { return ec.message(); }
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
  Log(level, {}, false, where, Keep(args)...);
}

}  // namespace detail

// A printf-style template ("%v", "%s", "%d" and the other printf verbs) with the location of the
// statement that passed it.
struct Template {
  std::string_view text;
  std::source_location where;
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Template(const T& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

#define GW_LOGGING_FORMATTED(Name, LEVEL)                                          \
  template <class... Args>                                                         \
  void Name(Template templ, const Args&... args) {                                 \
    if (!detail::Enabled(Level::LEVEL)) return;                                    \
    detail::Log(Level::LEVEL, templ.text, true, templ.where, detail::Keep(args)...); \
  }

#define GW_LOGGING_VALUES(Name, LEVEL)                                             \
  template <class... Args>                                                         \
  struct Name {                                                                    \
    Name(const Args&... args,                                                      \
         std::source_location where = std::source_location::current()) {           \
      detail::LogValues(Level::LEVEL, where, args...);                             \
    }                                                                              \
  };                                                                               \
  template <class... Args>                                                         \
  Name(const Args&...) -> Name<Args...>;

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
