#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/server.hpp"
#include "proxy/proxy.hpp"

namespace gw::main {

// The /ws token handler: the identity token from the query (or from authenticating with the
// query's credentials), then the instance's VNC address from the cloud API server. An
// unexpected fault prints the call stack on standard error and gives an empty address.
boost::asio::awaitable<Result<proxy::Backend>> getVncBackend(const http::Request& request);

// Asks the cloud API server for an instance's VNC address (host:port).
boost::asio::awaitable<Result<std::string>> getVncInfo(std::string token, std::string instance_id);

// The API server's reply, as far as the gateway reads it.
struct VncInfo {
  std::string Address;
  std::string Port;
};
struct JsonResult {
  std::int64_t Code = 0;
  std::string Message;
  VncInfo Data;
};

// Decodes the API server's reply: keys match without regard to case, unknown keys are ignored,
// null leaves a field empty, a value of another JSON type is an error.
Result<JsonResult> DecodeJsonResult(std::string_view body);

// The API request URL for an instance: the instance id is one percent-encoded path segment.
Result<std::string> VncInfoUrl(std::string_view api_server, std::string_view instance_id);

}  // namespace gw::main
