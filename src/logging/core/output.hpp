#pragma once

#include <mutex>
#include <span>
#include <string>

#include "base/result.hpp"

namespace gw::logging::core {

// Where encoded lines go: one Write per line, whole or failed.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual Result<void> Write(std::span<const char> bytes) = 0;
  virtual Result<void> Sync() { return {}; }
};

// A file descriptor the logger does not own (standard output, standard error). A line goes out
// in one write(2); only a short write or an interrupted one is continued.
class FdWriter final : public WriteSyncer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<void> Write(std::span<const char> bytes) override;

 private:
  int fd_;
  std::string name_;  // for error texts: "write /dev/stdout: ..."
};

// Serialises the writes of any number of threads to one inner writer (the logger's own error
// output).
class LockedWriteSyncer final : public WriteSyncer {
 public:
  explicit LockedWriteSyncer(WriteSyncer& inner) : inner_(inner) {}
  Result<void> Write(std::span<const char> bytes) override;
  Result<void> Sync() override;

 private:
  std::mutex mu_;
  WriteSyncer& inner_;
};

}  // namespace gw::logging::core
