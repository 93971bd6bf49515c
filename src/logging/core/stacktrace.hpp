#pragma once

#include <source_location>

#include "logging/core/buffer.hpp"

namespace gw::logging::core {

// Appends the calling thread's stack from the frame of the statement at `where` outwards, each
// frame as "function\n\tpath:line", frames joined by "\n", the outermost frame left out. Frames
// inside the logger are skipped. Returns false when no frame could be read.
bool AppendStack(Buffer& out, const std::source_location& where);

}  // namespace gw::logging::core
