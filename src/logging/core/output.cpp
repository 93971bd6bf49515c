/*
 * Writes lines to a file descriptor, repeating write(2) until every byte is out, and passes a
 * locked writer's calls through one mutex.
 */
#include "logging/core/output.hpp"

#include <errno.h>
#include <unistd.h>

#include <system_error>

namespace gw::logging::core {

Result<void> FdWriter::Write(std::span<const char> bytes) {
  const char* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0) {
      // Interrupted calls are retried; any other error ends the line, possibly after part of it
      // was written.
      if (errno == EINTR) continue;
      return Fail("write " + name_ + ": " + std::generic_category().message(errno));
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> LockedWriteSyncer::Write(std::span<const char> bytes) {
  std::lock_guard lock(mu_);
  return inner_.Write(bytes);
}

Result<void> LockedWriteSyncer::Sync() {
  std::lock_guard lock(mu_);
  return inner_.Sync();
}

}  // namespace gw::logging::core
