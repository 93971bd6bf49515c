#include "main/proxy_handler.hpp"

#include "proxy/proxy.hpp"
#include "proxy/websocket.hpp"

namespace gw::main {

boost::asio::awaitable<void> proxyHandler(http::Exchange& exchange) {
  auto conn = co_await proxy::Accept(exchange);
  if (!conn) co_return;  // refused: the reply went out and the connection is closed
  auto vnc = proxy::New({});
  co_await vnc->ServeWS(conn);
  conn->close();
}

}  // namespace gw::main
