#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "cloud/headers.hpp"

namespace gw::cloud {

// One HTTP request as the client sends it.
struct HttpRequest {
  std::string Method;
  std::string URL;
  Headers Header;
  // The body; none sends no body at all.
  std::optional<std::string> Body;
};

// A reply: status, headers in the order received, and the whole body.
struct HttpResponse {
  int StatusCode = 0;
  Headers Header;
  std::string Body;
};

// Checks that a request can be built: an HTTP method token and an absolute http or https URL
// with a host.
gw::Result<void> ValidateRequest(std::string_view method, std::string_view url);

// The blocking HTTP client under every request, over libcurl. No overall time limit applies;
// connecting is limited, certificates are checked against the system's trust store, and the
// proxy settings of the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, upper or lower case)
// are honoured, except for loopback hosts, which are always reached directly.
struct HTTPClient {
  std::chrono::seconds ConnectTimeout{30};
  // Limit of the whole exchange; zero: none.
  std::chrono::milliseconds Timeout{0};

  // Sends the request and reads the whole reply. When cancel is given and a stop is requested
  // the transfer ends with the error "context canceled". Transport failures come back as errors
  // naming the method and the URL.
  gw::Result<HttpResponse> Do(const HttpRequest& request,
                              const std::optional<std::stop_token>& cancel = std::nullopt) const;
};

}  // namespace gw::cloud
