/*
 * Builds the HTTP route table and the small handlers behind it: /ws goes to the VNC proxy, /ssh is
 * refused with 501 because no console serves it, /health answers ok, and every other path gets a
 * logged 404.
 */
#include "main/routes.hpp"

#include "http/query.hpp"
#include "logging/logging.hpp"
#include "main/proxy_handler.hpp"

namespace gw::main {
namespace beast_http = boost::beast::http;

namespace {

// The consoles that have no handler in this build refuse the upgrade.
boost::asio::awaitable<void> consoleUnavailable(http::Exchange& exchange) {
  http::Response response(beast_http::status::not_implemented, exchange.request().version());
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "console not available";
  // Marks the reply Connection: close, so the refused upgrade does not leave a connection open for
  // reuse.
  response.keep_alive(false);
  co_await exchange.reply(std::move(response));
}

}  // namespace

boost::asio::awaitable<void> healthHandler(http::Exchange& exchange) {
  logging::Debugf("uri:/health; method:GET; path:/health");
  http::Response response(beast_http::status::ok, exchange.request().version());
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "ok";
  co_await exchange.reply(std::move(response));
}

boost::asio::awaitable<void> notFoundHandler(http::Exchange& exchange) {
  // The token, password and pwd query values are masked before the target is logged.
  logging::Warnf("vnc request path:[%v] not supported",
                 http::MaskedUrl(exchange.request().target(), {"token", "password", "pwd"}));
  http::Response response(beast_http::status::not_found, exchange.request().version());
  co_await exchange.reply(std::move(response));
}

http::Routes MakeRoutes() {
  http::Routes routes;
  routes.exact.emplace("/ws", proxyHandler);
  routes.exact.emplace("/ssh", consoleUnavailable);
  routes.exact.emplace("/health", healthHandler);
  // Every path not matched exactly by the entries above ends here.
  routes.notFound = notFoundHandler;
  return routes;
}

}  // namespace gw::main
