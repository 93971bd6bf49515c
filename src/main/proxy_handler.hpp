#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/server.hpp"
#include "proxy/proxy.hpp"

namespace gw::main {

// The /ws route: accepts the browser's WebSocket and relays it to the instance's VNC server.
boost::asio::awaitable<void> proxyHandler(http::Exchange& exchange);

// A Proxy that finds VNC servers through the cloud API server.
std::shared_ptr<proxy::Proxy> NewVNCProxy();

}  // namespace gw::main
