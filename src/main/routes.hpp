#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/server.hpp"

namespace gw::main {

// The route table: /ws, /ssh, /health and the catch-all.
http::Routes MakeRoutes();

// Answers "ok" to every method.
boost::asio::awaitable<void> healthHandler(http::Exchange& exchange);

// Logs the unknown path, secrets masked, and answers 404.
boost::asio::awaitable<void> notFoundHandler(http::Exchange& exchange);

}  // namespace gw::main
