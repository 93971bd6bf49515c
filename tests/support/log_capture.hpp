#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace gw::test {

// The process-wide logger of a test program, at debug level, writing its lines to a file the
// test can read instead of the terminal.
class LogCapture {
 public:
  // Sets the logger up on first use.
  static LogCapture& Get();

  // Everything logged so far.
  std::string text() const;
  // Where the log ends now, for since().
  std::size_t mark() const { return text().size(); }
  // What was logged after a mark.
  std::string since(std::size_t mark) const;
  // Waits until what was logged after mark holds needle.
  bool waitFor(std::string_view needle, std::size_t mark = 0,
               std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  LogCapture();
  TempDir dir_;
  std::string file_;
};

// The number of open file descriptors of this process.
int OpenFdCount();

}  // namespace gw::test
