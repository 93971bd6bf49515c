/*
 * Exercises the logging front end end to end: SetLoggerCfg set-up, the level threshold, message
 * building, the error stack, failure reports and output from several threads. Before each test
 * LoggerTest sends the logger's standard output and error to files through
 * detail::SetStandardStreams, and the tests read them back with ReadFile and parse entries with a
 * regex. Each test calls setUp or SetLoggerCfg before logging. The LoggerSetUp tests run calls
 * that end the process as death tests in a child process.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/system/errc.hpp>

#include "base/error.hpp"
#include "base/task.hpp"
#include "logging_fixture.hpp"

namespace gw::logging {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::ListDir;
using testing::ReadFile;
using testing::SplitLines;
using ::testing::StartsWith;
using testing::TempDir;

// Base file name; SetLoggerCfg appends it straight to the directory text.
constexpr const char* kFileName = "harlune-vnc.log";

// A time stamp as the console lines carry it.
const std::string kStamp =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{4}))";

// Standard output and standard error of the logger go to files in a temp dir; the log directory
// is another folder there.
class LoggerTest : public ::testing::Test {
 protected:
  // O_TRUNC starts each test with empty files. With O_APPEND every write goes to the current end,
  // so after an ftruncate below the next text starts at offset zero instead of leaving a gap.
  void SetUp() override {
    out_fd_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(out_fd_, 0);
    ASSERT_GE(err_fd_, 0);
    // From here on the logger writes to these descriptors instead of the process's own streams.
    detail::SetStandardStreams(out_fd_, err_fd_);
  }
  void TearDown() override {
    // The process streams are restored before the test files are closed.
    detail::SetStandardStreams(STDOUT_FILENO, STDERR_FILENO);
    // Loggers built by a test keep writing to these descriptors until the next set-up; point
    // them at nothing rather than at a reused number.
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // rotate_size reaches the file writer's size limit in megabytes, and -1 is used below to make
  // every file write fail.
  void setUp(std::string_view level, std::int64_t rotate_size = 10) {
    SetLoggerCfg(log_dir_, kFileName, level, rotate_size, 100, 7, false, true);
  }

  std::string out() const { return ReadFile(out_path_); }
  std::string err() const { return ReadFile(err_path_); }
  std::string logFile() const { return ReadFile(log_dir_ + kFileName); }

  // The level and message items of the entries on standard output (stack lines left out; the
  // first entry may follow a set-up message on its line).
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::vector<std::pair<std::string, std::string>> found;
    // Group 1 is the zone alternative inside kStamp, so level and message are groups 2 and 3.
    // regex_search rather than regex_match lets the first entry follow the set-up text on the same
    // line.
    const std::regex entry(kStamp + R"(\t([A-Z]+)\t\[[0-9]+\]\t\[[^\]]+\]\t(.*)$)");
    for (const auto& line : SplitLines(out())) {
      std::smatch m;
      if (std::regex_search(line, m, entry)) found.emplace_back(m[2], m[3]);
    }
    return found;
  }

  // A placeholder instead of an empty result, so a case that logged nothing shows a readable
  // mismatch.
  std::string lastMessage() const {
    const auto found = entries();
    return found.empty() ? "<no entry>" : found.back().second;
  }

  std::vector<std::string> levels() const {
    std::vector<std::string> found;
    for (const auto& [level, message] : entries()) found.push_back(level);
    return found;
  }

  TempDir dir_;
  std::string out_path_ = dir_ / "stdout";
  std::string err_path_ = dir_ / "stderr";
  std::string log_dir_ = dir_ / "logs/";
  int out_fd_ = -1;
  int err_fd_ = -1;
};

TEST_F(LoggerTest, FirstStartCreatesDirectoryAndFileThenSecondStartFindsThem) {
  setUp("info");
  const std::string path = log_dir_ + kFileName;
  // The set-up messages go to standard output, and the last has no line feed, which is why the
  // first entry continues that line.
  EXPECT_EQ(out(), "Log directory was created successfully: " + log_dir_ + "\n" +
                       "filepath:" + path + "\n" + "Create file:" + path + " successful.");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  // The first line on standard output continues the set-up message.
  Info("first entry");
  EXPECT_THAT(SplitLines(out()).back(),
              ::testing::MatchesRegex(".*Create file:.* successful\\.[0-9]{4}-.*\tfirst entry"));

  // Standard output is emptied so the second set-up's messages can be compared alone; the
  // directory and file from the first call stay.
  ASSERT_EQ(::ftruncate(out_fd_, 0), 0);
  setUp("info");
  EXPECT_EQ(out(), "The directory already exists : " + log_dir_ + "\n" + "filepath:" + path + "\n");
  EXPECT_EQ(err(), "");
}

TEST_F(LoggerTest, DirectoryWithoutSlashPutsTheFileBesideIt) {
  const std::string svc = dir_ / "svc";
  SetLoggerCfg(svc, kFileName, "info", 10, 100, 7, false, true);
  EXPECT_TRUE(std::filesystem::is_directory(svc));
  EXPECT_TRUE(ListDir(svc).empty());
  // The file name is appended without a separator, so the directory is made but stays empty and
  // the file lands beside it.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "svcharlune-vnc.log"));
  Info("beside");
  EXPECT_THAT(ReadFile(dir_ / "svcharlune-vnc.log"), EndsWith("\tbeside\n"));
}

TEST_F(LoggerTest, InfoLineHasEveryItemAndGoesToBothOutputs) {
  setUp("info");
  const std::uint64_t task = 424242;
  // Sets the task id that entries show in brackets while the scope lasts.
  gw::task::IdScope scope(task);
  // The caller item carries the line of the logging call, which is the next line.
  const int line = __LINE__ + 1;
  Infof("user %s connected from %d", "alice", 7);

  // The log file holds just this entry, and standard output ends with the same text after the
  // set-up messages.
  const std::string expected =
      "^" + kStamp + "\tINFO\t\\[424242\\]\t\\[logging/logger_test.cpp:" + std::to_string(line) +
      "\\]\tuser alice connected from 7\n$";
  EXPECT_TRUE(std::regex_match(logFile(), std::regex(expected))) << logFile();
  EXPECT_THAT(out(), EndsWith(logFile()));
  EXPECT_EQ(err(), "");
}

TEST_F(LoggerTest, ThresholdGatesEveryLevel) {
  struct Case {
    std::string_view threshold;
    std::vector<std::string> written;
  };
  // Each threshold lets its own level and every higher one through; trace is the lowest.
  const Case cases[] = {
      {"trace", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}},
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    // Each round empties standard output so levels() sees only that round's entries, and calls
    // setUp again to change the threshold.
    ASSERT_EQ(::ftruncate(out_fd_, 0), 0);
    setUp(c.threshold);
    Trace("t");
    Debugf("d");
    Info("i");
    Warn("w");
    Error("e");
    EXPECT_EQ(levels(), c.written);
  }
}

TEST_F(LoggerTest, MessagesFollowTheirArguments) {
  setUp("trace");
  const gw::Error refused("dial tcp 10.0.0.1:5900: connection refused");
  const std::string percent = "100% done";
  struct Case {
    std::function<void()> log;
    std::string message;
  };
  // A lone argument is printed as is, so its '%' is kept. Values without a template join with
  // blanks between non-texts, an empty template with values falls back to joining, and missing or
  // mismatched verbs are written out instead of dropped.
  const Case cases[] = {
      {[&] { Infof("get vnc backend failed: %v", refused); },
       "get vnc backend failed: dial tcp 10.0.0.1:5900: connection refused"},
      {[&] { Info(percent); }, "100% done"},
      {[&] { Infof("100%"); }, "100%"},
      {[&] { Error("cannot connect: ", refused); },
       "cannot connect: dial tcp 10.0.0.1:5900: connection refused"},
      {[&] { Warn(1, 2); }, "1 2"},
      {[&] { Warn(refused, refused); },
       "dial tcp 10.0.0.1:5900: connection refused dial tcp 10.0.0.1:5900: connection refused"},
      {[&] { Info("a", 1, 2, "b", true); }, "a1 2btrue"},
      {[&] { Info(); }, ""},
      {[&] { Warnf("port %d of %s", 5900); }, "port 5900 of %!s(MISSING)"},
      {[&] { Debugf("%d", "x"); }, "%!d(string=x)"},
      {[&] { Infof("", 3, 4); }, "3 4"},
      {[&] {
         // A boost error code prints its system message text.
         const auto ec =
             boost::system::errc::make_error_code(boost::system::errc::connection_reset);
         Warnf("read: %v", ec);
       },
       "read: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.log();
    EXPECT_EQ(lastMessage(), c.message);
  }
}

TEST_F(LoggerTest, OneNamedValueIsLoggedNotDeclared) {
  setUp("info");
  const gw::Error err("token expired");
  {
    // A call with one plain name must log it, not declare a new variable of that name.
    Error(err);
  }
  // Had the line declared a variable, nothing would be logged and lastMessage would return the
  // placeholder.
  EXPECT_EQ(lastMessage(), "token expired");
}

// failDeepInside sets this to the line of its logging call, so the test can check both the entry
// and the first stack frame.
int logged_at_line = 0;

// noinline keeps this function as a frame of its own between the logging statement and the test
// body.
[[gnu::noinline]] void failDeepInside() {
  const gw::Error err("no route");
  logged_at_line = __LINE__ + 1;
  Errorf("relay failed: %v", err);
  asm volatile("");  // keeps the call from being a tail call
}

TEST_F(LoggerTest, ErrorEntryCarriesTheStackFromTheCallingStatement) {
  setUp("info");
  // This line is expected in the second frame.
  const int called_at_line = __LINE__ + 1;
  failDeepInside();
  const int line = logged_at_line;

  const auto lines = SplitLines(logFile());
  // At least the entry line and two frames of two lines each.
  ASSERT_GE(lines.size(), 5u) << logFile();
  // The entry line has the current task id and the caller of Errorf, like any other entry.
  EXPECT_THAT(lines[0], EndsWith("\tERROR\t[" + std::to_string(gw::task::CurrentId()) +
                                 "]\t[logging/logger_test.cpp:" + std::to_string(line) +
                                 "]\trelay failed: no route"));
  // Two lines per frame: the function, then a tab, the path and the line.
  ASSERT_EQ((lines.size() - 1) % 2, 0u) << logFile();
  // Frame lines alternate: a function name with no leading tab, then a tab-led path:line.
  for (std::size_t i = 1; i < lines.size(); i += 2) {
    EXPECT_FALSE(lines[i].starts_with("\t")) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex("\t.+:[0-9]+"))) << lines[i + 1];
  }
  // The first frame is the logging statement itself, the next its caller.
  EXPECT_THAT(lines[1], HasSubstr("failDeepInside"));
  EXPECT_THAT(lines[2], EndsWith("/logger_test.cpp:" + std::to_string(line)));
  EXPECT_THAT(lines[3], HasSubstr("ErrorEntryCarriesTheStackFromTheCallingStatement"));
  EXPECT_THAT(lines[4], EndsWith("/logger_test.cpp:" + std::to_string(called_at_line)));
  // No frame of the logger itself.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("src/logging/")));
  // Standard output ends with the same entry and stack as the file.
  EXPECT_EQ(out().substr(out().size() - logFile().size()), logFile());

  // Other levels stay on one line.
  const auto before = SplitLines(logFile()).size();
  // Warnf carries no stack, so it adds exactly one line.
  Warnf("only one line");
  EXPECT_EQ(SplitLines(logFile()).size(), before + 1);
}

TEST_F(LoggerTest, RefusedFileWritesAreReportedWhileStandardOutputGetsTheLine) {
  // A limit of -1 MB makes the writer refuse every block, even an empty one, while standard output
  // still gets each line.
  setUp("info", /*rotate_size=*/-1);
  Info("one");
  Warn("two");

  const auto lines = SplitLines(out());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], EndsWith("\tone"));
  EXPECT_THAT(lines.back(), EndsWith("\ttwo"));
  EXPECT_EQ(logFile(), "");

  // One report on standard error per refused write. Each has a local time stamp with a blank
  // before the offset, then the writer's error text.
  const auto reports = SplitLines(err());
  ASSERT_EQ(reports.size(), 2u) << err();
  const std::regex report(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [+-][0-9]{4} write error: "
      "write length [0-9]+ exceeds maximum file size -1048576");
  for (const auto& r : reports) EXPECT_TRUE(std::regex_match(r, report)) << r;
}

TEST_F(LoggerTest, FailuresOfBothOutputsAreJoinedInOneReport) {
  // A read-only descriptor refuses writes.
  const int read_only = ::open(out_path_.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  // Standard output is a read-only descriptor, so both the file write and the stdout write fail,
  // and the two errors join with "; " in one report line.
  detail::SetStandardStreams(read_only, err_fd_);
  setUp("info", -1);
  Info("lost");
  ::close(read_only);
  EXPECT_THAT(err(), HasSubstr(" write error: write length "));
  EXPECT_THAT(err(), HasSubstr(" exceeds maximum file size -1048576; write /dev/stdout: "));
  EXPECT_EQ(SplitLines(err()).size(), 1u);
}

TEST_F(LoggerTest, EntriesFromManyThreadsStayWholeLines) {
  setUp("info");
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i)
        Infof("thread %d entry %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();

  // Every line must be one whole entry; interleaved writes would break the match or the line
  // count.
  const std::regex entry(
      "^" + kStamp + R"(\tINFO\t\[[0-9]+\]\t\[[^\]]+\]\tthread ([0-9]) entry ([0-9]+) x{100}$)");
  std::vector<int> next(kThreads, 0);
  const auto lines = SplitLines(logFile());
  // 4 threads times 300 entries gives exactly 1200 lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    // Each thread's entries arrive in its own order.
    const int t = std::stoi(m[2]);
    // Each thread logs in order, so its entry numbers must rise by one from 0; m[1] is the zone
    // group from kStamp.
    EXPECT_EQ(std::stoi(m[3]), next[t]++);
  }
}

TEST(LoggerSetUp, RefusesLevelTextsOtherThanTheFiveNames) {
  // The threadsafe style starts each death test in a freshly executed process, so the child does
  // not inherit logger state from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // Only the five lower-case names are accepted; any other text ends the process with code 1 and
  // the message on standard error.
  for (const std::string_view level : {"INFO", "Info", "verbose", ""}) {
    SCOPED_TRACE(level);
    EXPECT_EXIT(SetLoggerCfg(dir / "logs/", kFileName, level, 10, 100, 7, false, true),
                ::testing::ExitedWithCode(1), "^not invalid log level\\.\n$");
  }
  // The level is checked before anything is made.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(LoggerSetUp, StopsWhenTheLogDirectoryCannotBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  testing::WriteFile(dir / "plain", "not a directory");
  // Looking up a path below a file fails with something other than "does not exist".
  EXPECT_EXIT(SetLoggerCfg(dir / "plain/logs/", kFileName, "info", 10, 100, 7, false, true),
              ::testing::ExitedWithCode(1), "^stat .*plain/logs/: Not a directory\n$");
  // Under /proc the directory cannot be made, so the failure comes from mkdir instead of stat.
  EXPECT_EXIT(SetLoggerCfg("/proc/gw-logging-test/", kFileName, "info", 10, 100, 7, false, true),
              ::testing::ExitedWithCode(1), "^mkdir /proc/gw-logging-test.*\n$");
}

TEST(LoggerSetUp, CallsBeforeSetUpAreDropped) {
  // Exit code 0 with nothing on standard error shows that both calls were dropped silently and
  // that no level, not even Error, counts as enabled before set-up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: nothing has been set up there.
  EXPECT_EXIT(
      {
        Info("too early");
        Errorf("too early: %v", gw::Error("x"));
        std::exit(detail::Enabled(Level::Error) ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace gw::logging
