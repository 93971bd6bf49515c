#include "logging/logging.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/task.hpp"
#include "logging/core/console_encoder.hpp"
#include "logging/core/logger.hpp"
#include "logging/core/output.hpp"
#include "logging/quillrun/rotating_writer.hpp"

namespace gw::logging {

namespace detail {
// Above every level: nothing is written until SetLoggerCfg has run.
std::atomic<int> threshold{127};
}  // namespace detail

namespace {

std::atomic<int> stdout_fd{STDOUT_FILENO};
std::atomic<int> stderr_fd{STDERR_FILENO};

constexpr mode_t kLogDirMode = 0777;
constexpr mode_t kLogFileMode = 0666;

// Set-up messages go straight to standard output: the logger does not exist yet.
void say(std::string_view text) {
  const int fd = stdout_fd.load();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Stops the process: the error's text as a line on standard error, exit status 1.
[[noreturn]] void stop(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const int fd = stderr_fd.load();
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::exit(1);
}

// The file output: each line is one Write of the rotating writer.
class RotatingOutput final : public core::WriteSyncer {
 public:
  explicit RotatingOutput(quillrun::Logger& writer) : writer_(writer) {}
  Result<void> Write(std::span<const char> bytes) override {
    auto written = writer_.Write(bytes);
    if (!written) return Fail(written.error());
    return {};
  }

 private:
  quillrun::Logger& writer_;
};

// The process-wide logger and everything it writes through. Built once and never freed: any
// thread may be logging through it until the process ends.
struct LoggerNew {
  quillrun::Logger file;
  RotatingOutput file_output{file};
  core::FdWriter standard_output{stdout_fd.load(), "/dev/stdout"};
  core::FdWriter standard_error{stderr_fd.load(), "/dev/stderr"};
  core::LockedWriteSyncer error_output{standard_error};
  core::ConsoleEncoder encoder{&gw::task::CurrentId};
  std::unique_ptr<core::Logger> logger;
};

std::atomic<LoggerNew*> current_logger{nullptr};

// Every logger ever built stays reachable: a logger replaced by a later set-up (tests build
// several) may still be in use on another thread.
std::vector<LoggerNew*>& allLoggers() {
  static auto* all = new std::vector<LoggerNew*>;
  return *all;
}

bool parseLevel(std::string_view text, Level& level) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, value] : kLevels) {
    if (text == name) {
      level = value;
      return true;
    }
  }
  return false;
}

// Prepares the log file and configures the rotating writer over it. The file path is the
// directory text followed directly by the file name.
void getLogWriter(quillrun::Logger& writer, std::string_view log_dir, std::string_view file_name,
                  std::int64_t rotate_size, std::int64_t max_count, std::int64_t save_days,
                  bool compress, bool local_time) {
  InitLogDirectory(log_dir);
  std::string path(log_dir);
  path.append(file_name);
  say("filepath:" + path + "\n");

  // Create the file in advance when it is missing; the writer opens it itself at the first
  // entry, and a failure here only means that it tries then.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno == ENOENT) {
    const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
    if (created < 0) {
      say("Create filepath.err:" + OsError("open", path, errno) + "\n");
    } else {
      ::close(created);
      // No line break: the first log line on standard output follows on the same line.
      say("Create file:" + path + " successful.");
    }
  }

  writer.Filename = path;
  writer.MaxSize = rotate_size;
  writer.MaxBackups = max_count;
  writer.MaxAge = save_days;
  writer.Compress = compress;
  writer.LocalTime = local_time;
}

void New(std::string_view log_dir, std::string_view file_name, Level level,
         std::int64_t rotate_size, std::int64_t max_count, std::int64_t save_days, bool compress,
         bool local_time) {
  auto* logger = new LoggerNew;
  allLoggers().push_back(logger);
  getLogWriter(logger->file, log_dir, file_name, rotate_size, max_count, save_days, compress,
               local_time);
  // File first, then standard output, under the one shared threshold.
  std::vector<core::IoCore> cores = {
      {&detail::threshold, &logger->file_output},
      {&detail::threshold, &logger->standard_output},
  };
  logger->logger = std::make_unique<core::Logger>(std::move(cores), logger->encoder,
                                                  logger->error_output, Level::Error);
  current_logger.store(logger, std::memory_order_release);
  detail::threshold.store(static_cast<int>(level), std::memory_order_release);
}

}  // namespace

Result<bool> PathFileExist(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(OsError("stat", p, errno));
}

void InitLogDirectory(std::string_view dir) {
  const std::string directory(dir);
  auto exists = PathFileExist(directory);
  if (!exists) {
    say("Log configuration initialization failed. Check the log directory for errors: " +
        exists.error().message() + "\n");
    stop(exists.error().message());
  }
  if (*exists) {
    say("The directory already exists : " + directory + "\n");
    return;
  }
  if (auto made = MkdirAll(directory, kLogDirMode); !made) {
    say("Log configuration initialization failed. Failed to create the log directory, because " +
        made.error().message() + "\n");
    stop(made.error().message());
  }
  say("Log directory was created successfully: " + directory + "\n");
}

void SetLoggerCfg(std::string_view log_dir, std::string_view file_name, std::string_view level,
                  std::int64_t rotate_size, std::int64_t max_count, std::int64_t save_days,
                  bool compress, bool local_time) {
  Level threshold_level = Level::Info;
  if (!parseLevel(level, threshold_level)) stop("not invalid log level.");
  New(log_dir, file_name, threshold_level, rotate_size, max_count, save_days, compress, local_time);
}

namespace detail {

void Write(Level level, std::string_view templ, bool /*has_template*/, std::span<const Arg> args,
           const std::source_location& where) {
  const LoggerNew* logger = current_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->logger->Log(level, templ, args, where);
}

void SetStandardStreams(int out_fd, int err_fd) {
  stdout_fd.store(out_fd);
  stderr_fd.store(err_fd);
}

}  // namespace detail
}  // namespace gw::logging
