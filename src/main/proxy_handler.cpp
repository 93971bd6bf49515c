/*
 * Serves the /ws route: a fresh VNC proxy for each request, the WebSocket upgrade, then the relay,
 * with the connection closed here once the relay returns.
 */
#include "main/proxy_handler.hpp"

#include <string_view>

#include "logging/logging.hpp"
#include "main/vnc_backend.hpp"
#include "proxy/websocket.hpp"

namespace gw::main {

std::shared_ptr<proxy::Proxy> NewVNCProxy() {
  return proxy::New(proxy::Config{.tokenHandler = getVncBackend});
}

boost::asio::awaitable<void> proxyHandler(http::Exchange& exchange) {
  std::string_view target = exchange.request().target();
  // The query, which can carry the token or a password, is cut off at the first '?' before
  // logging.
  logging::Debugf("receive vnc request path:[%s] ", target.substr(0, target.find('?')));
  auto vnc = NewVNCProxy();
  auto conn = co_await proxy::Accept(exchange);
  if (!conn) co_return;  // refused: the reply went out and the connection is closed
  co_await vnc->ServeWS(conn);
  conn->close();
}

}  // namespace gw::main
