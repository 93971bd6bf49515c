#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/result.hpp"

// The rotating log file: appends blocks to one file, moves it aside as a time-stamped backup
// when the next block would take it past its size limit, and prunes and compresses the backups
// on a clean-up thread of its own.
namespace gw::logging::quillrun {

// The unit of MaxSize.
inline constexpr std::int64_t megabyte = 1024 * 1024;

// The rotating writer. Set the settings before the first Write and leave them alone after.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Path of the current log file; empty: <program>-quillrun.log in $TMPDIR (or /tmp).
  std::string Filename;
  // Size limit of one file in megabytes; 0 means 100. A negative limit refuses every block.
  std::int64_t MaxSize = 0;
  // Backups stamped more than this many days ago are removed; 0 or less keeps them all.
  std::int64_t MaxAge = 0;
  // At most this many backups are kept (a backup and its .gz count once); 0 or less: all.
  std::int64_t MaxBackups = 0;
  // Backup time stamps in local time (true) or UTC (false).
  bool LocalTime = false;
  // Compress backups with gzip.
  bool Compress = false;
  // The time of rotations and of the age cut-off; empty: the system clock.
  Clock clock;
  // Runs on the clean-up thread at the start of every pass (tests hold a pass open with it).
  std::function<void()> before_mill_pass;

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Stops the clean-up thread after its current pass and closes the file.
  ~Logger();

  // Appends the block whole, opening or rotating the file first as needed.
  Result<std::size_t> Write(std::span<const char> block);
  // Closes the current file; the next Write opens one again.
  Result<void> Close();

  // Counts of clean-up requests and passes, for tests and diagnostics.
  struct MillStats {
    std::uint64_t requested = 0;
    std::uint64_t dropped = 0;  // offered while another request was waiting
    std::uint64_t started = 0;
    std::uint64_t completed = 0;
    bool waiting = false;  // a request is queued and no pass has taken it yet
  };
  MillStats millStats() const;
  // Waits until at least `completed` passes have finished; false when the timeout ran out.
  bool waitForMillPasses(std::uint64_t completed, std::chrono::milliseconds timeout) const;
  // Waits until no request waits and no pass runs, so every request offered so far has been
  // served by a pass that started after it; false when the timeout ran out.
  bool waitForMillIdle(std::chrono::milliseconds timeout) const;

 private:
  std::chrono::system_clock::time_point now() const;
  std::int64_t max() const;
  std::string filename() const;
  std::string dir() const;

  Result<void> openExistingOrNew(std::int64_t write_length);
  Result<void> openNew();
  Result<void> rotate();
  Result<void> close();
  Result<std::string> backupName(const std::string& name) const;
  void mill();
  void millRun();
  Result<void> millRunOnce();

  // Guards the file and its size for the whole of a Write or Close.
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;

  // The clean-up queue: at most one waiting request, taken by the clean-up thread.
  mutable std::mutex mill_mu_;
  mutable std::condition_variable mill_cv_;
  MillStats mill_stats_;
  bool mill_stopping_ = false;
  std::thread mill_thread_;
};

}  // namespace gw::logging::quillrun
