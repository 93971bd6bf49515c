#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace gw {

// A value or the Error that kept it from being made.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Fail(const boost::system::error_code& ec) {
  return Fail(ec.message());
}
inline std::unexpected<Error> Fail(const std::error_code& ec) { return Fail(ec.message()); }

}  // namespace gw
