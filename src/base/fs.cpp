/*
 * Formats messages for failed system calls and creates a directory chain by recursing on the
 * parent before making the path itself.
 */
#include "base/fs.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <system_error>

namespace gw {

std::string OsError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::generic_category().message(err));
  return text;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes are ignored, so "/a/b/" has parent "/a"; a slash at index 0 means the parent
  // is the root, which is never created.
  const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // The directory may appear between the stat and the mkdir, and that still counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, err));
  }
  return {};
}

}  // namespace gw
