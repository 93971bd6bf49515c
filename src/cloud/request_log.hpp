#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/http_client.hpp"

namespace gw::cloud {

// Levels of the request engine's diagnostic log, lowest first.
enum class LogLevel { Trace, Debug, Info, Warn, Error };

// The request engine's own diagnostic log: one "time=… level=… msg=…" line per entry on a
// stream (standard error for the process-wide one), written only at or above its threshold.
class RequestLog {
 public:
  RequestLog(std::ostream& out, LogLevel threshold) : out_(&out), threshold_(threshold) {}

  bool Enabled(LogLevel level) const { return level >= threshold_; }
  void Log(LogLevel level, std::string_view msg);

 private:
  std::mutex mutex_;
  std::ostream* out_;
  LogLevel threshold_;
};

// The process-wide diagnostic log: standard error, threshold fixed at info.
RequestLog& DiagnosticLog();

// The text that replaces tokens and passwords in the diagnostic rendering.
inline constexpr std::string_view kMask = "***";

// The request as a curl command line, with the token headers and every secret member of a JSON
// body ("password", "passcode", "secret", and a token's "id") replaced by kMask.
gw::Result<std::string> RenderCurl(const HttpRequest& request);

}  // namespace gw::cloud
