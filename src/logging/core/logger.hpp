#pragma once

#include <atomic>
#include <chrono>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "logging/core/arg.hpp"
#include "logging/core/console_encoder.hpp"
#include "logging/core/level.hpp"
#include "logging/core/output.hpp"

namespace gw::logging::core {

// One output: the entries its threshold lets through, encoded, to its writer.
struct IoCore {
  const std::atomic<int>* enabler;  // the threshold, shared by all outputs
  WriteSyncer* out;

  bool Enabled(Level level) const {
    return static_cast<int>(level) >= enabler->load(std::memory_order_relaxed);
  }
};

// The leveled logger: builds an entry's message, time, caller and (from `add_stack` up) stack,
// encodes it once and hands the line to each output that takes the level, in order. Output
// failures go to the error output; the entry is not retried.
class Logger {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  Logger(std::vector<IoCore> cores, const ConsoleEncoder& encoder, WriteSyncer& error_output,
         Level add_stack = Level::Error, Clock clock = &std::chrono::system_clock::now);

  // The shared logging step: `templ` is empty for the operations that take values only.
  void Log(Level level, std::string_view templ, std::span<const Arg> args,
           const std::source_location& where) const;

 private:
  std::vector<IoCore> cores_;
  const ConsoleEncoder& encoder_;
  WriteSyncer& error_output_;
  Level add_stack_;
  Clock clock_;
};

}  // namespace gw::logging::core
