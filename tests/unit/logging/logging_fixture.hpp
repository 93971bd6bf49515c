/*
 * Helpers shared by the logging tests: a temporary directory removed with its contents, whole-file
 * read and write in binary mode, a sorted directory listing and a line splitter. Binary mode keeps
 * the compared bytes exactly as they are on disk.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::logging::testing {

// A fresh directory under the system's temp dir, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the directory for the owner only. On failure
  // the test is marked failed, and path_ then holds the unfilled pattern.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gw-logging-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  // The error_code overload keeps remove_all from throwing out of a destructor, and failures are
  // ignored.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Lets tests write dir / "name" and get a std::string path.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Names of the entries of a directory, sorted.
inline std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // directory_iterator throws if the directory does not exist.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A final line feed gives no empty last line, and "" gives no lines; "a\n\nb" gives "a", "" and
// "b".
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace gw::logging::testing
