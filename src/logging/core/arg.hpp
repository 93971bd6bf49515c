#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace gw::logging::core {

// One value handed to a logging call, without copying it: texts and errors are viewed, never
// copied, so the value must outlive the call (it does: the call ends with its statement).
struct Arg {
  enum class Kind : std::uint8_t { Text, Int, Uint, Float, Bool, Err, Pointer, Code, StdCode };
  Kind kind;
  union {
    std::string_view text;  // Text, Err (the error's message)
    std::int64_t i;
    std::uint64_t u;
    double f;
    bool b;
    const void* p;
    const boost::system::error_code* code;
    const std::error_code* std_code;
  };

  Arg(std::string_view s) : kind(Kind::Text), text(s) {}
  Arg(const std::string& s) : kind(Kind::Text), text(s) {}
  Arg(const char* s) : kind(Kind::Text), text(s != nullptr ? std::string_view(s) : "<nil>") {}
  // Other text types (Boost's string views and the like).
  template <class T>
  requires(std::convertible_to<const T&, std::string_view> &&
           !std::convertible_to<const T&, const char*>) Arg(const T& s)
      : kind(Kind::Text), text(std::string_view(s)) {}
  Arg(bool v) : kind(Kind::Bool), b(v) {}
  template <std::signed_integral T>
  Arg(T v) : kind(Kind::Int), i(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : kind(Kind::Uint), u(v) {}
  template <std::floating_point T>
  Arg(T v) : kind(Kind::Float), f(v) {}
  Arg(const gw::Error& e) : kind(Kind::Err), text(e.message()) {}
  Arg(const void* v) : kind(Kind::Pointer), p(v) {}
  // Error codes print as their message, which is only looked up when the entry is written.
  Arg(const boost::system::error_code& ec) : kind(Kind::Code), code(&ec) {}
  Arg(const std::error_code& ec) : kind(Kind::StdCode), std_code(&ec) {}

  // True for values that print as texts (not errors): they take no blank next to them when
  // values are joined.
  bool isText() const { return kind == Kind::Text; }
};

}  // namespace gw::logging::core
