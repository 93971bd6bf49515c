#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace gw {

// "op path: reason" for a failed system call on a path, errno's text as the reason.
std::string OsError(std::string_view op, std::string_view path, int err);

// Creates a directory and its missing parents with mode (before umask); an existing directory
// is fine, an existing file of another kind is an error.
Result<void> MkdirAll(const std::string& path, mode_t mode);

}  // namespace gw
