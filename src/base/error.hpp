#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace gw {

// An ordinary failure: the message text that reaches the log, and a kind where callers branch on
// it (0 means a plain error; other subsystems give their own meanings to other values).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int kind = 0) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  int kind() const { return kind_; }

 private:
  std::string message_;
  int kind_ = 0;
};

// Adds one context to a cause: "context: cause".
Error Wrap(std::string_view context, const Error& cause);

}  // namespace gw
