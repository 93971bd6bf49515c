/*
 * Tests the rotating file writer Logger: size limits, when it rotates, how backups are named,
 * compressed and pruned, and its background clean-up passes. The fixture points the writer at a
 * file in a temp directory and sets TZ to eight hours east of UTC. It also replaces the writer's
 * clock with an atomic time that tests move with setNow. Rotation happens inside Write, while
 * compression and pruning run in a pass on another thread that is requested on the first open and
 * on each rotation. Tests wait for those passes before checking the directory.
 */
#include "logging/quillrun/rotating_writer.hpp"

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging_fixture.hpp"

namespace gw::logging::quillrun {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

// Upper bound for any wait on a clean-up pass.
constexpr auto kPassTimeout = 10s;
// MaxSize is given in megabytes, so with MaxSize 1 the limit is this many bytes.
constexpr std::int64_t kLimit1 = megabyte;

// 2024-03-05 06:07:09 UTC, which is 14:07:09 eight hours east of UTC.
const std::chrono::system_clock::time_point kRotation =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 6h + 7min + 9s;

// windowBits 15 + 16 makes zlib expect a gzip header and trailer. The loop runs while inflate
// returns Z_OK, and the stream must end with Z_STREAM_END.
std::string gunzip(const std::string& compressed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string plain;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    plain.append(chunk, sizeof(chunk) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return plain;
}

// Permission bits only; the file type bits are masked away.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A writer on harlune-vnc.log in a temp dir, with a clock the test sets, in a zone eight hours
// east of UTC.
class RotatingWriterTest : public ::testing::Test {
 protected:
  // The old TZ is saved for TearDown, and tzset applies the new zone to local time conversion.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    writer_.Filename = path_;
    // The clock reads now_ on each call, so setNow moves both later rotation stamps and the time
    // the clean-up pass measures ages against.
    writer_.clock = [this] { return std::chrono::system_clock::time_point(now_.load()); };
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  void setNow(std::chrono::system_clock::time_point t) { now_ = t.time_since_epoch(); }

  Result<std::size_t> write(std::string_view block) { return writer_.Write(block); }

  // Fills the current file to the limit, which rotates first unless the file is empty.
  void writeFullBlock(char fill = 'x') {
    // A block of exactly the limit fits only an empty file, so a file with any content rotates
    // first.
    const std::string block(static_cast<std::size_t>(kLimit1), fill);
    ASSERT_TRUE(write(block).has_value());
  }

  // Until every clean-up request so far has been served.
  void waitForCleanUp() {
    // On timeout the message shows how many passes completed.
    ASSERT_TRUE(writer_.waitForMillIdle(kPassTimeout))
        << "clean-up passes: " << writer_.millStats().completed;
  }

  TempDir dir_;
  std::string path_ = dir_ / "harlune-vnc.log";
  // Atomic because the clean-up pass reads the clock from its own thread.
  std::atomic<std::chrono::system_clock::duration> now_{kRotation.time_since_epoch()};
  std::optional<std::string> saved_tz_;
  Logger writer_;
};

TEST_F(RotatingWriterTest, SizeLimitRefusesLongerBlocks) {
  struct Case {
    std::int64_t max_size;
    std::int64_t block;
    std::string refusal;  // empty: accepted
  };
  // A block equal to the limit is accepted and one byte more is refused. MaxSize 0 means 100 MB. A
  // negative MaxSize gives a negative byte limit that refuses every block, even an empty one.
  // INT64_MAX still accepts a one-byte block.
  const Case cases[] = {
      {1, megabyte, ""},
      {1, megabyte + 1, "write length 1048577 exceeds maximum file size 1048576"},
      {0, 100 * megabyte + 1, "write length 104857601 exceeds maximum file size 104857600"},
      {-1, 1, "write length 1 exceeds maximum file size -1048576"},
      {-1, 0, "write length 0 exceeds maximum file size -1048576"},
      {INT64_MAX, 1, ""},
  };
  // One mapping large enough for every block, untouched until a block is really written.
  const std::size_t map_size = 100 * megabyte + 1;
  // An anonymous read-only mapping reads as zeros, and its pages are touched only when a block is
  // written, so refused 100 MB blocks cost little.
  void* map = ::mmap(nullptr, map_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    TempDir dir;
    Logger writer;
    writer.Filename = dir / "harlune-vnc.log";
    writer.MaxSize = c.max_size;
    // Passes the mapping as a span, without copying it into a string.
    auto written =
        writer.Write(std::span(static_cast<const char*>(map), static_cast<std::size_t>(c.block)));
    if (c.refusal.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(*written, static_cast<std::size_t>(c.block));
      EXPECT_EQ(std::filesystem::file_size(writer.Filename), static_cast<std::uintmax_t>(c.block));
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(), c.refusal);
      // Nothing was opened or written.
      EXPECT_TRUE(ListDir(dir.path()).empty());
    }
  }
  ::munmap(map, map_size);
}

TEST_F(RotatingWriterTest, FirstOpenRotatesAFileTheBlockWouldFillButLaterWritesDoNot) {
  writer_.MaxSize = 1;
  writer_.LocalTime = true;
  // A file left from before holds the limit minus 10 bytes. On first open, 1048566 + 10 reaching
  // the limit of 1048576 is enough to rotate.
  const std::string old_content(static_cast<std::size_t>(kLimit1 - 10), 'o');
  WriteFile(path_, old_content);
  ASSERT_TRUE(write("0123456789").has_value());
  // The backup name puts the local stamp from the clock before the extension.
  EXPECT_THAT(ListDir(dir_.path()),
              ElementsAre("harlune-vnc-20240305-140709.log", "harlune-vnc.log"));
  EXPECT_TRUE(ReadFile(dir_ / "harlune-vnc-20240305-140709.log") == old_content);
  EXPECT_EQ(ReadFile(path_), "0123456789");

  // An open file at the limit minus 10 bytes takes 10 more without rotating; one more byte
  // rotates.
  TempDir other;
  // An already open file takes the same 10 bytes up to exactly the limit without rotating; only
  // the next byte rotates it.
  Logger open_writer;
  open_writer.Filename = other / "harlune-vnc.log";
  open_writer.MaxSize = 1;
  ASSERT_TRUE(open_writer.Write(old_content).has_value());
  ASSERT_TRUE(open_writer.Write(std::string_view("0123456789")).has_value());
  EXPECT_THAT(ListDir(other.path()), ElementsAre("harlune-vnc.log"));
  EXPECT_EQ(std::filesystem::file_size(open_writer.Filename), static_cast<std::uintmax_t>(kLimit1));
  ASSERT_TRUE(open_writer.Write(std::string_view("!")).has_value());
  EXPECT_EQ(ListDir(other.path()).size(), 2u);
  EXPECT_EQ(ReadFile(open_writer.Filename), "!");
}

TEST_F(RotatingWriterTest, BackupIsStampedInLocalTimeOrUtcAndKeepsTheMode) {
  struct Case {
    bool local_time;
    std::string file;
    std::string backup;
  };
  // The stamp goes before the last extension only, and a name without an extension gets it at the
  // end. UTC gives 060709 and local time gives 140709.
  const Case cases[] = {
      {true, "harlune-vnc.log", "harlune-vnc-20240305-140709.log"},
      {false, "harlune-vnc.log", "harlune-vnc-20240305-060709.log"},
      {true, "harlune-vnc", "harlune-vnc-20240305-140709"},
      {true, "app.v2.log", "app.v2-20240305-140709.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    TempDir dir;
    Logger writer;
    writer.Filename = dir / c.file;
    writer.MaxSize = 1;
    writer.LocalTime = c.local_time;
    writer.clock = [] { return kRotation; };
    ASSERT_TRUE(writer.Write(std::string_view("before\n")).has_value());
    // The mode is changed after the first write, and the new file made by rotation must keep 0640.
    ASSERT_EQ(::chmod(writer.Filename.c_str(), 0640), 0);
    ASSERT_TRUE(writer.Write(std::string(static_cast<std::size_t>(kLimit1), 'a')).has_value());

    EXPECT_THAT(ListDir(dir.path()), UnorderedElementsAre(c.file, c.backup));
    EXPECT_EQ(ReadFile(dir / c.backup), "before\n");
    EXPECT_EQ(std::filesystem::file_size(writer.Filename), static_cast<std::uintmax_t>(kLimit1));
    EXPECT_EQ(modeOf(writer.Filename), 0640u);
  }
}

TEST_F(RotatingWriterTest, CompressedBackupReplacesThePlainOneWithItsModeAndOwner) {
  writer_.MaxSize = 1;
  writer_.LocalTime = true;
  writer_.Compress = true;
  std::string content;
  // 2000 repetitive lines, so the compressed form comes out smaller than the content.
  for (int i = 0; i < 2000; ++i)
    content += "2024-03-05T14:07:0" + std::to_string(i % 10) + " line\n";
  ASSERT_TRUE(write(content).has_value());
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  struct stat original {};
  ASSERT_EQ(::stat(path_.c_str(), &original), 0);
  writeFullBlock();  // rotates; the rotation asks for the second pass
  waitForCleanUp();

  const std::string gz = dir_ / "harlune-vnc-20240305-140709.log.gz";
  EXPECT_THAT(ListDir(dir_.path()),
              ElementsAre("harlune-vnc-20240305-140709.log.gz", "harlune-vnc.log"));
  const std::string compressed = ReadFile(gz);
  // gzip header: magic, deflate, no flags, no time, no extra flags, operating system 255.
  ASSERT_GE(compressed.size(), 10u);
  EXPECT_EQ(compressed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_TRUE(gunzip(compressed) == content);
  EXPECT_LT(compressed.size(), content.size());
  struct stat packed {};
  ASSERT_EQ(::stat(gz.c_str(), &packed), 0);
  EXPECT_EQ(packed.st_mode & 07777, 0640u);
  // Owner and group are copied from the rotated file as well as the mode.
  EXPECT_EQ(packed.st_uid, original.st_uid);
  EXPECT_EQ(packed.st_gid, original.st_gid);
}

TEST_F(RotatingWriterTest, CountPruningTreatsABackupAndItsCompressedFormAsOne) {
  // Only names of the form base-YYYYMMDD-HHMMSS plus extension with a valid date count as backups.
  // With MaxBackups 2 the newest two, 12:00 and 11:00, stay, while the 10:00 plain file and its
  // .gz count as one backup and both go.
  for (const char* name :
       {"harlune-vnc-20240305-100000.log", "harlune-vnc-20240305-100000.log.gz",
        "harlune-vnc-20240305-110000.log", "harlune-vnc-20240305-120000.log.gz",
        // None of these is a backup.
        "harlune-vnc.log.1", "harlune-vnc-old.log", "harlune-vnc-20241399-000000.log",
        "harlune-vnc-20240305-120000.log.bak", "other-20240305-090000.log"}) {
    WriteFile(dir_ / name, name);
  }
  // A directory bearing a backup's name is neither counted nor removed.
  std::filesystem::create_directory(dir_ / "harlune-vnc-20240305-080000.log");
  writer_.MaxBackups = 2;
  ASSERT_TRUE(write("first\n").has_value());  // the first open asks for a pass
  waitForCleanUp();

  EXPECT_THAT(
      ListDir(dir_.path()),
      ElementsAre("harlune-vnc-20240305-080000.log", "harlune-vnc-20240305-110000.log",
                  "harlune-vnc-20240305-120000.log.bak", "harlune-vnc-20240305-120000.log.gz",
                  "harlune-vnc-20241399-000000.log", "harlune-vnc-old.log", "harlune-vnc.log",
                  "harlune-vnc.log.1", "other-20240305-090000.log"));
}

TEST_F(RotatingWriterTest, CompressionLeavesFilesThatAreNoBackupsAlone) {
  // 20240230 is not a real date, so that file is no backup and is not compressed.
  for (const char* name : {"harlune-vnc.log.1", "harlune-vnc-old.log",
                           "harlune-vnc-20241399-000000.log", "harlune-vnc-20240230-000000.log"}) {
    WriteFile(dir_ / name, name);
  }
  writer_.Compress = true;
  ASSERT_TRUE(write("first\n").has_value());
  waitForCleanUp();
  EXPECT_THAT(ListDir(dir_.path()),
              ElementsAre("harlune-vnc-20240230-000000.log", "harlune-vnc-20241399-000000.log",
                          "harlune-vnc-old.log", "harlune-vnc.log", "harlune-vnc.log.1"));
}

TEST_F(RotatingWriterTest, AgePruningReadsLocalStampsAsUtc) {
  // Eight hours east of UTC the stamp 14:07:09 is read as 14:07:09 UTC, eight hours after the
  // rotation: with one day to keep, the backup goes with the first pass after 32 hours.
  writer_.MaxSize = 1;
  writer_.MaxAge = 1;
  writer_.LocalTime = true;
  writeFullBlock('1');
  writeFullBlock('2');  // rotation at kRotation: harlune-vnc-20240305-140709.log
  waitForCleanUp();
  const std::string first = "harlune-vnc-20240305-140709.log";
  ASSERT_TRUE(std::filesystem::exists(dir_ / first));

  // One second before the cut-off the first backup stays. This rotation's backup is stamped
  // 20240306-220708, from 14:07:08 UTC plus eight hours.
  setNow(kRotation + 32h - 1s);
  writeFullBlock('3');
  waitForCleanUp();
  EXPECT_TRUE(std::filesystem::exists(dir_ / first));

  // One second past the cut-off, the pass removes the first backup and keeps the two newer ones.
  setNow(kRotation + 32h + 1s);
  writeFullBlock('4');
  waitForCleanUp();
  EXPECT_THAT(ListDir(dir_.path()),
              ElementsAre("harlune-vnc-20240306-220708.log", "harlune-vnc-20240306-220710.log",
                          "harlune-vnc.log"));
}

TEST_F(RotatingWriterTest, RotationsWithinOneSecondKeepEveryBackup) {
  writer_.MaxSize = 1;
  writer_.LocalTime = true;
  writeFullBlock('a');
  // A second rotation within the same second finds the name taken and adds .1 before the
  // extension, then .2; the oldest keeps the bare stamp.
  writeFullBlock('b');
  writeFullBlock('c');
  writeFullBlock('d');
  EXPECT_THAT(ListDir(dir_.path()),
              ElementsAre("harlune-vnc-20240305-140709.1.log", "harlune-vnc-20240305-140709.2.log",
                          "harlune-vnc-20240305-140709.log", "harlune-vnc.log"));
  EXPECT_EQ(ReadFile(dir_ / "harlune-vnc-20240305-140709.log")[0], 'a');
  EXPECT_EQ(ReadFile(dir_ / "harlune-vnc-20240305-140709.1.log")[0], 'b');
  EXPECT_EQ(ReadFile(dir_ / "harlune-vnc-20240305-140709.2.log")[0], 'c');
  EXPECT_EQ(ReadFile(path_)[0], 'd');
}

TEST_F(RotatingWriterTest, SameSecondBackupsAreCompressedAndPrunedNewestFirst) {
  writer_.MaxSize = 1;
  writer_.LocalTime = true;
  writer_.Compress = true;
  writer_.MaxBackups = 2;
  writeFullBlock('a');
  writeFullBlock('b');
  waitForCleanUp();
  // The first backup is compressed now; its name stays taken.
  writeFullBlock('c');
  waitForCleanUp();
  // This rotation leaves three backups from the same second. With MaxBackups 2 the one without a
  // counter, holding 'a', is pruned, so counters rank as newer than the bare stamp.
  writeFullBlock('d');
  waitForCleanUp();
  EXPECT_THAT(ListDir(dir_.path()),
              ElementsAre("harlune-vnc-20240305-140709.1.log.gz",
                          "harlune-vnc-20240305-140709.2.log.gz", "harlune-vnc.log"));
  EXPECT_EQ(gunzip(ReadFile(dir_ / "harlune-vnc-20240305-140709.1.log.gz"))[0], 'b');
  EXPECT_EQ(gunzip(ReadFile(dir_ / "harlune-vnc-20240305-140709.2.log.gz"))[0], 'c');
}

TEST_F(RotatingWriterTest, RotationsDuringAPassLeadToExactlyOneMorePass) {
  writer_.MaxSize = 1;
  writer_.MaxBackups = 10;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> passes{0};
  // The hook runs at the start of each pass. The first pass blocks in it until the test releases
  // it, which keeps the clean-up thread busy.
  writer_.before_mill_pass = [&] {
    if (passes.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  };
  writeFullBlock();  // first open: the first pass starts and is held
  ASSERT_EQ(entered.get_future().wait_for(kPassTimeout), std::future_status::ready);
  writeFullBlock();  // rotation: its request waits
  writeFullBlock();  // rotation: dropped, one request is already waiting
  // requested counts all three requests, and dropped counts the one that found a request already
  // waiting. waiting shows the queued request, and started counts only the held pass.
  auto stats = writer_.millStats();
  EXPECT_EQ(stats.requested, 3u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_TRUE(stats.waiting);
  EXPECT_EQ(stats.started, 1u);

  release.set_value();
  // Once released, the queued request runs as a second pass, and no third one follows.
  ASSERT_TRUE(writer_.waitForMillPasses(2, kPassTimeout));
  ASSERT_TRUE(writer_.waitForMillIdle(kPassTimeout));
  stats = writer_.millStats();
  EXPECT_EQ(stats.started, 2u);
  EXPECT_EQ(stats.completed, 2u);
  EXPECT_FALSE(stats.waiting);
}

TEST_F(RotatingWriterTest, CloseThenWriteAppendsToTheSameFile) {
  ASSERT_TRUE(write("one\n").has_value());
  ASSERT_TRUE(writer_.Close().has_value());
  // Closing twice succeeds, and a write after Close opens the same file again and appends to it
  // without rotating.
  ASSERT_TRUE(writer_.Close().has_value());
  ASSERT_TRUE(write("two\n").has_value());
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");
  EXPECT_THAT(ListDir(dir_.path()), ElementsAre("harlune-vnc.log"));
}

TEST_F(RotatingWriterTest, MissingDirectoriesAreMade) {
  writer_.Filename = dir_ / "a/b/harlune-vnc.log";
  ASSERT_TRUE(write("deep\n").has_value());
  EXPECT_EQ(ReadFile(writer_.Filename), "deep\n");
  // Only the owner bits are checked, since the process umask may clear others.
  EXPECT_EQ(modeOf(dir_ / "a") & 0700, 0700u);
}

TEST_F(RotatingWriterTest, OpenFailuresAreReturnedAndRetried) {
  WriteFile(dir_ / "plain", "a file where a directory should be");
  struct Case {
    std::string filename;
    std::string prefix;
  };
  const Case cases[] = {
      {dir_ / "plain/harlune-vnc.log", "error getting log file info: stat "},
      {"/proc/gw-logging-test/harlune-vnc.log", "can't make directories for new logfile: mkdir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    Logger writer;
    writer.Filename = c.filename;
    // Each Write returns the open error, and the second attempt tries to open again rather than
    // giving up. The plain file makes stat fail with something other than "does not exist", and
    // under /proc mkdir fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto written = writer.Write(std::string_view("x"));
      ASSERT_FALSE(written.has_value());
      EXPECT_THAT(written.error().message(), ::testing::StartsWith(c.prefix));
    }
  }
}

TEST_F(RotatingWriterTest, DefaultFileLiesInTheTempDirectory) {
  // With no Filename the writer uses the program's short name plus "-quillrun.log" in the
  // directory named by TMPDIR. TMPDIR is pointed at the test directory for the write and restored
  // afterwards.
  const char* tmp = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      tmp != nullptr ? std::optional<std::string>(tmp) : std::nullopt;
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  {
    // The writer is destroyed before TMPDIR is restored.
    Logger writer;
    ASSERT_TRUE(writer.Write(std::string_view("default\n")).has_value());
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(ReadFile(dir_ / (std::string(program_invocation_short_name) + "-quillrun.log")),
            "default\n");
}

}  // namespace
}  // namespace gw::logging::quillrun
