#pragma once

#include <chrono>
#include <string_view>

#include "logging/core/level.hpp"

namespace gw::logging::core {

// Where an entry was logged from.
struct EntryCaller {
  bool Defined = false;
  std::string_view File;  // the full source path
  int Line = 0;
  std::string_view Function;
};

// One log event. The texts are views into buffers owned by whoever builds the entry.
struct Entry {
  logging::Level Level = logging::Level::Info;
  std::chrono::system_clock::time_point Time;
  std::string_view LoggerName;
  std::string_view Message;
  EntryCaller Caller;
  std::string_view Stack;
};

}  // namespace gw::logging::core
