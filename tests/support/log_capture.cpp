/*
 * Sends the process logger's output to an append-mode file in a temporary directory, set up once
 * through a function-local static. text() rereads the whole file each time. since() and waitFor()
 * work from a byte offset taken with mark(), so a test only sees lines logged after that offset.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "logging/logging.hpp"

namespace gw::test {

LogCapture& LogCapture::Get() {
  static LogCapture capture;
  return capture;
}

LogCapture::LogCapture() : file_(dir_ / "stdout.log") {
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  logging::detail::SetStandardStreams(fd, 2);
  logging::SetLoggerCfg((dir_.path() / "logs/").string(), "test.log", "debug", 500, 3, 1, false,
                        true);
}

std::string LogCapture::text() const { return ReadFile(file_); }

// A mark at or past the current end gives an empty string.
std::string LogCapture::since(std::size_t mark) const {
  auto all = text();
  return mark < all.size() ? all.substr(mark) : std::string();
}

// Polls the file every 10 ms and checks once more after the deadline.
bool LogCapture::waitFor(std::string_view needle, std::size_t mark,
                         std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (since(mark).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The count includes the descriptor the iterator holds open on /proc/self/fd, so only counts taken
// this same way compare.
int OpenFdCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace gw::test
