#pragma once

#include <span>
#include <string_view>

#include "logging/core/arg.hpp"
#include "logging/core/buffer.hpp"

namespace gw::logging::core {

// Appends an entry's message: with no values, the template unchanged; with a non-empty template,
// the template formatted printf-style ("%v", "%s", "%d", "%q", "%x" and the other verbs, with
// flags, width and precision); otherwise the values in their default forms, a blank between two
// neighbours only when neither is a text.
void AppendMessage(Buffer& out, std::string_view templ, std::span<const Arg> args);

// Appends one value in its default form (what "%v" prints).
void AppendValue(Buffer& out, const Arg& arg);

}  // namespace gw::logging::core
