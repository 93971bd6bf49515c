#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/byte_conn.hpp"
#include "base/result.hpp"

namespace gw::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;

// One request as a route handler sees it, with the means to answer it or to take its connection
// over (for a WebSocket upgrade).
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const Request& request() const = 0;
  // True when the request came over TLS.
  virtual bool secure() const = 0;
  virtual std::string remoteAddress() const = 0;
  // Sends a response; the connection stays open for the next request when both sides keep it
  // alive.
  virtual boost::asio::awaitable<Result<void>> reply(Response response) = 0;
  // Hands the connection, with any bytes already read past the request, to the caller. The
  // server forgets it: the handler owns and closes it from then on.
  virtual ByteConnPtr takeOver() = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Exact-path routes plus the catch-all for every other path.
struct Routes {
  std::map<std::string, Handler, std::less<>> exact;
  Handler notFound;
};

// Listener settings.
struct ServerOptions {
  std::int64_t port = 0;
  bool tls = false;
  std::string certFile;
  std::string keyFile;
};

// Listens on every local address and serves requests until the listener fails. Each connection
// is a task of its own on a strand of io. Returns the listener's error; the bound port is
// reported through on_listening once listening has started.
boost::asio::awaitable<Result<void>> Serve(boost::asio::io_context& io, ServerOptions options,
                                           Routes routes,
                                           std::function<void(std::uint16_t)> on_listening = {});

}  // namespace gw::http
