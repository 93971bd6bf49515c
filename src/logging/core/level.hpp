#pragma once

#include <cstdint>
#include <string>

namespace gw::logging {

// The severity of an entry, lowest first. TRACE lies below DEBUG; the last three are known by name
// but issued by no operation of the gateway.
enum class Level : std::int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  DPanic = 4,
  Panic = 5,
  Fatal = 6,
};

namespace core {

// The lower-case name of a level ("info"); any other value reads "Level(%d)".
std::string String(Level level);

// The upper-case name of a level ("INFO"); any other value reads "LEVEL(%d)".
std::string CapitalString(Level level);

}  // namespace core
}  // namespace gw::logging
