#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/server.hpp"

namespace gw::main {

// The /ws route: accepts the browser's WebSocket and relays it to the instance's VNC server.
boost::asio::awaitable<void> proxyHandler(http::Exchange& exchange);

}  // namespace gw::main
