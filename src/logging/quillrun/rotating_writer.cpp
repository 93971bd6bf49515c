/*
 * Writes log blocks to one file that is rotated by size, renames each full file to a time-stamped
 * backup beside it, and runs a background "mill" thread that deletes backups beyond a count or an
 * age and gzips the rest. Write holds mu_, opens the file lazily through openExistingOrNew and
 * calls rotate when the block would pass max(). rotate closes the descriptor, openNew moves the
 * old file aside through backupName and creates a new one, and mill() then wakes the worker.
 * mill_mu_ and mill_cv_ guard mill_stats_, which mill, millRun and the wait functions share.
 * Backup names are parsed back by timeFromName so that they can be sorted newest first.
 */
#include "logging/quillrun/rotating_writer.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.hpp"

namespace gw::logging::quillrun {
namespace {

// Only its length is used here, 15 characters, which fixes the width of the stamp that
// timeFromName expects.
constexpr std::string_view kBackupTimeLayout = "20060102-150405";
constexpr std::string_view kCompressSuffix = ".gz";
// Megabytes used when MaxSize is zero; max() multiplies it by megabyte.
constexpr std::int64_t kDefaultMaxSize = 100;
constexpr mode_t kDirMode = 0744;
constexpr mode_t kNewFileMode = 0644;
// Two rotations within one second share a time stamp; the later backups get ".1", ".2"... after
// the stamp. This many tries give up.
constexpr int kMaxSameSecondBackups = 1000;

// The part after the last '/', or the whole path when there is none: "/var/log/a.log" gives
// "a.log".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a.log" gives ".", "/a.log" gives "/" and "/var/log/a.log" gives "/var/log".
std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Adds '/' only when dir does not already end in one, so join("/", "x") is "/x" and not "//x".
std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// A base name split at its last ".": "harlune-vnc" and ".log".
struct PrefixAndExt {
  std::string prefix;
  std::string ext;
};

// A name without a dot has an empty extension; ".log" gives an empty prefix and the extension
// ".log".
PrefixAndExt prefixAndExt(const std::string& base) {
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Creates (or empties) `path` with the mode of `info` and gives it the owner and group of `info`.
Result<void> chownFile(const std::string& path, const struct stat& info) {
  // O_TRUNC empties an existing file, and the mode argument only takes effect when open creates
  // the file.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
  if (fd < 0) return Fail(OsError("open", path, errno));
  ::close(fd);
  if (::chown(path.c_str(), info.st_uid, info.st_gid) != 0) {
    return Fail(OsError("chown", path, errno));
  }
  return {};
}

// lstat, so a dangling symbolic link still counts as a name that is taken.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// YYYYMMDD-hhmmss.
std::string formatStamp(std::chrono::system_clock::time_point t, bool local) {
  // Flooring to whole seconds means a fraction of a second never moves the stamp into the next
  // second.
  const auto seconds =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm tm {};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; timeFromName checks the month before calling this.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // a year. Tracing 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097
  // + 135080 - 719468 is 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// The caller must make sure at+count is within s; nothing checks this. On a non-digit the function
// returns false and value holds only the digits read so far.
bool readDigits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// A backup's time (its stamp read as UTC, in seconds since the epoch) and its same-second
// number (0 for the first backup of a second).
struct BackupStamp {
  std::int64_t seconds = 0;
  int sequence = 0;
};

// Accepts prefix, a 15-character stamp, an optional ".N" and ext; a name that ends in ".2" before
// ext yields sequence 2.
Result<BackupStamp> timeFromName(std::string_view name, std::string_view prefix,
                                 std::string_view ext) {
  if (!name.starts_with(prefix)) return Fail("mismatched prefix");
  // The size test keeps the prefix and the extension from overlapping inside a short name.
  if (!name.ends_with(ext) || name.size() < prefix.size() + ext.size()) {
    return Fail("mismatched extension");
  }
  std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  BackupStamp result;
  if (stamp.size() > kBackupTimeLayout.size()) {
    // A later backup of the same second: ".N" after the stamp.
    const std::string_view number = stamp.substr(kBackupTimeLayout.size());
    // Allows ".1" to ".9999" with no leading zero, so ".0" and ".01" fail and each sequence has
    // only one spelling.
    if (number.size() < 2 || number.size() > 5 || number[0] != '.' || number[1] == '0' ||
        !readDigits(number, 1, number.size() - 1, result.sequence)) {
      return Fail("parsing time \"" + std::string(stamp) + "\": extra text");
    }
    stamp = stamp.substr(0, kBackupTimeLayout.size());
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The && chain checks the size first, so stamp[8] is only read when the stamp is 15 characters
  // long.
  const bool well_formed = stamp.size() == kBackupTimeLayout.size() && stamp[8] == '-' &&
                           readDigits(stamp, 0, 4, year) && readDigits(stamp, 4, 2, month) &&
                           readDigits(stamp, 6, 2, day) && readDigits(stamp, 9, 2, hour) &&
                           readDigits(stamp, 11, 2, minute) && readDigits(stamp, 13, 2, second);
  if (!well_formed || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return Fail("parsing time \"" + std::string(stamp) + "\": out of range");
  }
  // Always read as UTC, so stamps written in local time differ from true UTC by the zone offset.
  result.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return result;
}

// A backup found beside the log file.
struct LogInfo {
  BackupStamp timestamp;
  std::string name;
};

// Newest first; later backups of one second before earlier ones.
bool byFormatTime(const LogInfo& a, const LogInfo& b) {
  if (a.timestamp.seconds != b.timestamp.seconds) return a.timestamp.seconds > b.timestamp.seconds;
  if (a.timestamp.sequence != b.timestamp.sequence) {
    return a.timestamp.sequence > b.timestamp.sequence;
  }
  return a.name < b.name;
}

// The current log file carries no stamp and so is never listed. Entries of unknown type are
// checked with fstatat without following links, and directories are skipped.
Result<std::vector<LogInfo>> oldLogFiles(const std::string& dir, const std::string& filename) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Fail("can't read log file directory: " + OsError("open", dir, errno));
  }
  const PrefixAndExt parts = prefixAndExt(baseName(filename));
  // The "-" belongs to the prefix, so the stamp begins right after it.
  const std::string prefix = parts.prefix + "-";
  const std::string gz_ext = parts.ext + std::string(kCompressSuffix);
  std::vector<LogInfo> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    auto stamp = timeFromName(name, prefix, parts.ext);
    // Tries the plain extension first and then the extension followed by ".gz".
    if (!stamp) stamp = timeFromName(name, prefix, gz_ext);
    if (stamp) files.push_back({*stamp, std::string(name)});
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), byFormatTime);
  return files;
}

// Writes everything from `in` through a gzip stream into `out`: default level, a header with
// no name, comment or time and the operating-system byte 255.
Result<void> gzipCopy(int in, int out) {
  // A window of 15 + 16 makes zlib write a gzip wrapper instead of a zlib wrapper.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("deflateInit2 failed");
  }
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&zs, &header);

  std::vector<unsigned char> input(32 * 1024);
  std::vector<unsigned char> output(32 * 1024);
  Result<void> result;
  int flush = Z_NO_FLUSH;
  // The loop ends once the read that returns 0 has been fed to deflate with Z_FINISH.
  while (result && flush != Z_FINISH) {
    const ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(std::string("read: ") + std::generic_category().message(errno));
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = input.data();
    zs.avail_in = static_cast<uInt>(n);
    // deflate is called again while it fills the whole output buffer; a buffer that is only partly
    // filled means the input has been used up.
    do {
      zs.next_out = output.data();
      zs.avail_out = static_cast<uInt>(output.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        result = Fail("deflate failed");
        break;
      }
      const std::size_t have = output.size() - zs.avail_out;
      std::size_t done = 0;
      // A short write resumes at done and EINTR retries. A failure breaks only this loop, and the
      // do-while then sees result and stops.
      while (done < have) {
        const ssize_t w = ::write(out, output.data() + done, have - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          result = Fail(std::string("write: ") + std::generic_category().message(errno));
          break;
        }
        done += static_cast<std::size_t>(w);
      }
    } while (result && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return result;
}

// Replaces `src` by its gzip form `dst`, which takes the mode and owner of `src`.
Result<void> compressLogFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("failed to open log file: " + OsError("open", src, errno));
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    const int err = errno;
    ::close(in);
    return Fail("failed to stat log file: " + OsError("stat", src, err));
  }
  // dst is first made empty with the owner of src and then reopened for the data, so the gzip file
  // keeps the mode and owner of src.
  if (auto owned = chownFile(dst, info); !owned) {
    ::close(in);
    return Fail("failed to chown compressed log file: " + owned.error().message());
  }
  const int out =
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return Fail("failed to open compressed log file: " + OsError("open", dst, err));
  }

  Result<void> step = gzipCopy(in, out);
  // A close error is kept only when the copy succeeded, so the first failure is the one reported.
  if (::close(out) != 0 && step) step = Fail(OsError("close", dst, errno));
  ::close(in);
  // src is removed only after a full copy and close; on any failure the partial dst is deleted and
  // src stays.
  if (step && ::unlink(src.c_str()) != 0) step = Fail(OsError("remove", src, errno));
  if (!step) {
    ::unlink(dst.c_str());
    return Fail("failed to compress log file: " + step.error().message());
  }
  return {};
}

}  // namespace

// The flag is set under mill_mu_ so that millRun's wait sees it. A pass requested but not yet
// started is abandoned, and the worker is joined before the descriptor closes.
Logger::~Logger() {
  {
    std::lock_guard lock(mill_mu_);
    mill_stopping_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::system_clock::time_point Logger::now() const {
  // When set, clock replaces the system clock for backup stamps and age cut-offs.
  return clock ? clock() : std::chrono::system_clock::now();
}

// MaxSize 0 gives 100 * megabyte; a product that overflows gives INT64_MAX, or INT64_MIN for a
// negative size.
std::int64_t Logger::max() const {
  const std::int64_t size = MaxSize == 0 ? kDefaultMaxSize : MaxSize;
  std::int64_t bytes = 0;
  // A limit beyond the range of a file size saturates.
  if (__builtin_mul_overflow(size, megabyte, &bytes)) {
    return size < 0 ? INT64_MIN : INT64_MAX;
  }
  return bytes;
}

// Without Filename, uses $TMPDIR, or "/tmp" when it is unset or empty, plus the short program name
// and "-quillrun.log".
std::string Logger::filename() const {
  if (!Filename.empty()) return Filename;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return join(dir, std::string(program_invocation_short_name) + "-quillrun.log");
}

std::string Logger::dir() const { return dirName(filename()); }

// A block larger than max() is refused outright. The file rotates when size_ plus the block would
// pass max(), so a block that fills the file exactly is still written to it.
Result<std::size_t> Logger::Write(std::span<const char> block) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::int64_t>(block.size());
  if (length > max()) {
    return Fail("write length " + std::to_string(length) + " exceeds maximum file size " +
                std::to_string(max()));
  }
  if (fd_ < 0) {
    if (auto opened = openExistingOrNew(length); !opened) return Fail(opened.error());
  }
  std::int64_t after = 0;
  if (__builtin_add_overflow(size_, length, &after) || after > max()) {
    if (auto rotated = rotate(); !rotated) return Fail(rotated.error());
  }

  std::size_t written = 0;
  while (written < block.size()) {
    const ssize_t n = ::write(fd_, block.data() + written, block.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Bytes already written stay in the file, so size_ counts them even though the call fails.
      size_ += static_cast<std::int64_t>(written);
      return Fail(OsError("write", filename(), err));
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

Result<void> Logger::Close() {
  std::lock_guard lock(mu_);
  return close();
}

// fd_ is cleared before ::close, so a failed close is not tried again on the same descriptor. The
// caller holds mu_.
Result<void> Logger::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(OsError("close", filename(), errno));
  return {};
}

// Runs under mu_ on the first write and starts a mill pass first. Here a block that would reach
// max() exactly rotates too, unlike in Write.
Result<void> Logger::openExistingOrNew(std::int64_t write_length) {
  mill();
  const std::string name = filename();
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) {
    if (errno == ENOENT) return openNew();
    return Fail("error getting log file info: " + OsError("stat", name, errno));
  }
  // At the first open a file that the block would fill exactly is rotated too.
  std::int64_t after = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(info.st_size), write_length, &after) ||
      after >= max()) {
    return rotate();
  }
  const int fd = ::open(name.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  // If the existing file cannot be opened for appending, openNew moves it aside and creates a new
  // one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = info.st_size;
  return {};
}

// Directories are made with kDirMode. An existing file keeps its mode through the later open,
// because open ignores the mode argument for a file that already exists.
Result<void> Logger::openNew() {
  if (auto made = MkdirAll(dir(), kDirMode); !made) {
    return Fail("can't make directories for new logfile: " + made.error().message());
  }
  const std::string name = filename();
  mode_t mode = kNewFileMode;
  struct stat info {};
  if (::stat(name.c_str(), &info) == 0) {
    // Move the current file aside as a backup; a file of the same name takes its place with its
    // mode, owner and group.
    mode = info.st_mode & 07777;
    auto backup = backupName(name);
    if (!backup) return Fail("can't rename log file: " + backup.error().message());
    if (auto owned = chownFile(name, info); !owned) return Fail(owned.error());
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail("can't open new logfile: " + OsError("open", name, errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

// Renames the log file to prefix-YYYYMMDD-hhmmss.ext. When that name, or its compressed form,
// is taken by an earlier rotation in the same second, the stamp gets ".1", ".2"... so no backup
// is ever replaced.
Result<std::string> Logger::backupName(const std::string& name) const {
  const std::string directory = dirName(name);
  const PrefixAndExt parts = prefixAndExt(baseName(name));
  // One stamp, taken from now() in local time or UTC according to LocalTime, serves every sequence
  // tried below.
  const std::string stamp = formatStamp(now(), LocalTime);
  for (int sequence = 0; sequence < kMaxSameSecondBackups; ++sequence) {
    std::string base = parts.prefix + "-" + stamp;
    if (sequence > 0) base += "." + std::to_string(sequence);
    const std::string backup = join(directory, base + parts.ext);
    // The ".gz" name is checked too, because compressing this backup later would otherwise
    // overwrite an older compressed one.
    if (exists(backup) || exists(backup + std::string(kCompressSuffix))) continue;
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting a file that appeared after the
    // check, and the loop then tries the next sequence.
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return backup;
    }
    const int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without no-replace renames: the check above has to do.
      if (::rename(name.c_str(), backup.c_str()) == 0) return backup;
      return Fail(OsError("rename", name, errno));
    }
    return Fail(OsError("rename", name, err));
  }
  // Reached only when all kMaxSameSecondBackups names for this second are taken.
  return Fail(OsError("rename", name, EEXIST));
}

// close comes before openNew so the file is renamed only after its descriptor is closed; mill
// comes after, so the new backup is there for the pass to see.
Result<void> Logger::rotate() {
  if (auto closed = close(); !closed) return closed;
  if (auto opened = openNew(); !opened) return opened;
  mill();
  return {};
}

// The worker thread starts on the first request. Requests made while a pass is pending but not yet
// started are counted as dropped, and after the worker clears waiting a new request queues one
// more pass.
void Logger::mill() {
  std::lock_guard lock(mill_mu_);
  if (!mill_thread_.joinable()) mill_thread_ = std::thread([this] { millRun(); });
  ++mill_stats_.requested;
  if (mill_stats_.waiting) {
    ++mill_stats_.dropped;
    return;
  }
  mill_stats_.waiting = true;
  mill_cv_.notify_all();
}

// Each pass runs with mill_mu_ released, so mill() from a writer never waits for clean-up. A stop
// request is checked before waiting, so a pending pass is abandoned.
void Logger::millRun() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_stats_.waiting || mill_stopping_; });
    if (mill_stopping_) return;
    mill_stats_.waiting = false;
    ++mill_stats_.started;
    lock.unlock();
    if (before_mill_pass) before_mill_pass();
    // Clean-up failures are dropped: the next pass tries again.
    (void)millRunOnce();
    lock.lock();
    ++mill_stats_.completed;
    mill_cv_.notify_all();
  }
}

Result<void> Logger::millRunOnce() {
  // With all three settings off no directory is read.
  if (MaxBackups == 0 && MaxAge == 0 && !Compress) return {};
  const std::string directory = dir();
  auto listed = oldLogFiles(directory, filename());
  if (!listed) return Fail(listed.error());
  std::vector<LogInfo> files = std::move(*listed);
  std::vector<LogInfo> remove;

  // By count: a backup and its compressed form are one name.
  if (MaxBackups > 0 && static_cast<std::uint64_t>(MaxBackups) < files.size()) {
    std::set<std::string> preserved;
    std::vector<LogInfo> remaining;
    for (auto& f : files) {
      std::string key = f.name;
      if (key.ends_with(kCompressSuffix)) key.resize(key.size() - kCompressSuffix.size());
      preserved.insert(std::move(key));
      if (preserved.size() > static_cast<std::uint64_t>(MaxBackups)) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }

  // By age: stamps are read as UTC, whatever zone wrote them.
  if (MaxAge > 0) {
    // cutoff is now minus MaxAge days. With MaxAge 1 and now at 100000 s the cut-off is 13600; a
    // backup stamped 13600 is kept at exactly 100000 s and removed at 100000.5 s.
    const auto current = now().time_since_epoch();
    const auto current_seconds = std::chrono::floor<std::chrono::seconds>(current);
    const std::int64_t now_seconds = current_seconds.count();
    const bool fraction = current > current_seconds;
    std::int64_t age = 0;
    std::int64_t cutoff = 0;
    // A cut-off beyond the representable range removes nothing.
    if (!__builtin_mul_overflow(MaxAge, std::int64_t{86400}, &age) &&
        !__builtin_sub_overflow(now_seconds, age, &cutoff)) {
      std::vector<LogInfo> remaining;
      for (auto& f : files) {
        // Before the cut-off, to the nanosecond: a stamp is a whole second.
        const bool old =
            f.timestamp.seconds < cutoff || (f.timestamp.seconds == cutoff && fraction);
        if (old) {
          remove.push_back(std::move(f));
        } else {
          remaining.push_back(std::move(f));
        }
      }
      files = std::move(remaining);
    }
  }

  // Only the backups left after both removals are compressed, and those already ending in ".gz"
  // are skipped.
  std::vector<LogInfo> compress;
  if (Compress) {
    for (const auto& f : files) {
      if (!f.name.ends_with(kCompressSuffix)) compress.push_back(f);
    }
  }

  // Every removal and compression is tried; only the first error is returned.
  Result<void> result;
  for (const auto& f : remove) {
    const std::string path = join(directory, f.name);
    if (::unlink(path.c_str()) != 0 && result) result = Fail(OsError("remove", path, errno));
  }
  for (const auto& f : compress) {
    const std::string path = join(directory, f.name);
    auto done = compressLogFile(path, path + std::string(kCompressSuffix));
    if (!done && result) result = done;
  }
  return result;
}

Logger::MillStats Logger::millStats() const {
  std::lock_guard lock(mill_mu_);
  return mill_stats_;
}

// Returns true once the number of completed passes reaches completed, and false when timeout runs
// out first.
bool Logger::waitForMillPasses(std::uint64_t completed, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mill_mu_);
  return mill_cv_.wait_for(lock, timeout, [&] { return mill_stats_.completed >= completed; });
}

// Idle means no pass is pending and every pass that started has completed.
bool Logger::waitForMillIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mill_mu_);
  return mill_cv_.wait_for(lock, timeout, [&] {
    return !mill_stats_.waiting && mill_stats_.started == mill_stats_.completed;
  });
}

}  // namespace gw::logging::quillrun
