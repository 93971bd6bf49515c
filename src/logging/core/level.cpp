/*
 * Maps severity levels to their lower-case and upper-case names through one table indexed by level
 * value. Values outside the table get a generic numeric text.
 */
#include "logging/core/level.hpp"

#include <string_view>

namespace gw::logging::core {
namespace {

struct Names {
  std::string_view lower;
  std::string_view capital;
};

// Indexed by the level's value plus one.
constexpr Names kNames[] = {
    {"trace", "TRACE"}, {"debug", "DEBUG"},   {"info", "INFO"},   {"warn", "WARN"},
    {"error", "ERROR"}, {"dpanic", "DPANIC"}, {"panic", "PANIC"}, {"fatal", "FATAL"},
};

// Example: Trace (-1) maps to index 0 and Fatal (6) to index 7; any other value gives nullptr.
const Names* namesOf(Level level) {
  const int index = static_cast<int>(level) + 1;
  if (index < 0 || index >= static_cast<int>(std::size(kNames))) return nullptr;
  return &kNames[index];
}

}  // namespace

// Example: a level value of 9 gives "Level(9)".
std::string String(Level level) {
  if (const Names* names = namesOf(level)) return std::string(names->lower);
  return "Level(" + std::to_string(static_cast<int>(level)) + ")";
}

// Same lookup as String, but it takes the upper-case column and falls back to "LEVEL(%d)".
std::string CapitalString(Level level) {
  if (const Names* names = namesOf(level)) return std::string(names->capital);
  return "LEVEL(" + std::to_string(static_cast<int>(level)) + ")";
}

}  // namespace gw::logging::core
