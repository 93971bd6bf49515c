/*
 * Builds an error whose text puts the context before the cause's message and keeps the cause's
 * kind.
 */
#include "base/error.hpp"

namespace gw {

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::move(text), cause.kind());
}

}  // namespace gw
