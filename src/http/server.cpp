/*
 * Runs the HTTP or HTTPS server. Serve opens the listening socket, loads the TLS key pair when
 * asked, and accepts connections in a loop, spawning one detached coroutine per connection on its
 * own strand. Each connection becomes a Session that reads requests one by one. Unparseable
 * targets get a 400 and non-canonical paths get a redirect; other requests pass the session, as an
 * Exchange, to the route's handler. A handler answers through reply, or calls takeOver to detach
 * the stream with its already-buffered bytes, which ends the session's loop.
 */
#include "http/server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/task.hpp"
#include "http/stream_conn.hpp"

namespace gw::http {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// This completion token returns error codes in a tuple instead of throwing, so each async step
// checks ec itself.
constexpr auto use_result = net::as_tuple(net::use_awaitable);

// The canonical form of a path: no empty, "." or ".." segments, rooted, keeping a trailing "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    // ".." above the root is dropped, so "/../a" cleans to "/a", and "/a//b/./c/" cleans to
    // "/a/b/c/".
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string clean = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) clean += '/';
    clean.append(segments[i]);
  }
  // A trailing slash is kept, so "/a/" stays "/a/", while "/" is not doubled.
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

Response plainResponse(const Request& request, beast_http::status status, std::string body) {
  // The status line uses the request's HTTP version, so a 1.0 client is answered in 1.0.
  Response response(status, request.version());
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

// Where a request goes: to a handler, or to a redirect to its canonical path.
struct Dispatch {
  const Handler* handler = nullptr;
  std::optional<std::string> redirect;
};

std::optional<Dispatch> dispatch(const Routes& routes, const Request& request) {
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) {
    auto absolute = boost::urls::parse_absolute_uri(request.target());
    if (!absolute) return std::nullopt;
    target = boost::urls::url_view(*absolute);
  }
  std::string path = target->path();
  std::string clean = cleanPath(path);
  // A path that differs from its clean form, e.g. "/a/../b", is redirected to "/b" with the query
  // carried over. Only already-clean paths reach the route table.
  if (clean != path) {
    boost::urls::url location;
    location.set_path(clean);
    if (target->has_query()) location.set_encoded_query(target->encoded_query());
    return Dispatch{nullptr, std::string(location.buffer())};
  }
  auto route = routes.exact.find(path);
  // Unknown paths go to the notFound handler, so a non-empty result always holds either a handler
  // or a redirect.
  return Dispatch{route != routes.exact.end() ? &route->second : &routes.notFound, std::nullopt};
}

template <class Stream>
class Session final : public Exchange {
 public:
  // The stream is held through unique_ptr so that takeOver can move it out and leave stream_ null,
  // which run checks.
  Session(Stream stream, std::shared_ptr<const Routes> routes, std::string remote)
      : stream_(std::make_unique<Stream>(std::move(stream))),
        routes_(std::move(routes)),
        remote_(std::move(remote)) {}

  const Request& request() const override { return request_; }
  bool secure() const override { return std::is_same_v<Stream, TlsStream>; }
  std::string remoteAddress() const override { return remote_; }

  net::awaitable<Result<void>> reply(Response response) override {
    // Keep-alive stays on only when both the request and the response allow it. The result decides
    // whether run reads another request.
    response.keep_alive(keep_alive_ && response.keep_alive());
    keep_alive_ = response.keep_alive();
    // prepare_payload sets Content-Length from the body before a HEAD reply clears it, so the
    // header keeps the full length.
    response.prepare_payload();
    // A reply to HEAD announces its body's length but carries none.
    if (request_.method() == beast_http::verb::head) response.body().clear();
    auto [ec, n] = co_await beast_http::async_write(*stream_, response, use_result);
    if (ec) {
      // A failed write ends the connection after this request.
      keep_alive_ = false;
      co_return Fail(ec);
    }
    co_return Result<void>();
  }

  ByteConnPtr takeOver() override {
    // Bytes already read past the current request would be lost with the buffer, so they are
    // passed to the new connection.
    auto leftover = buffer_.data();
    std::string already_read(static_cast<const char*>(leftover.data()), leftover.size());
    buffer_.clear();
    // After this, stream_ is null: run stops without closing, and the returned connection owns the
    // stream.
    return MakeStreamConn(std::move(*std::exchange(stream_, nullptr)), std::move(already_read));
  }

  // Reads and answers requests until the connection ends or a handler takes it over.
  net::awaitable<void> run() {
    while (stream_) {
      beast_http::request_parser<beast_http::string_body> parser;
      auto [ec, n] = co_await beast_http::async_read(*stream_, buffer_, parser, use_result);
      // The peer closing between requests is a normal end, not an error.
      if (ec == beast_http::error::end_of_stream || ec == net::error::eof) break;
      if (ec) {
        co_await refuseMalformed(ec);
        break;
      }
      request_ = parser.release();
      keep_alive_ = request_.keep_alive();
      co_await serveOne();
      // A handler that took over leaves stream_ null; the loop condition then ends the loop.
      if (stream_ && !keep_alive_) break;
    }
    if (stream_) {
      boost::system::error_code ignored;
      // The sending side is shut down before close, so the peer sees an orderly end of the TCP
      // stream.
      lowestLayer().shutdown(tcp::socket::shutdown_send, ignored);
      lowestLayer().close(ignored);
    }
  }

 private:
  TcpSocket& lowestLayer() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // For TLS, the TCP socket is the ssl stream's next layer.
      return stream_->next_layer();
    } else {
      return *stream_;
    }
  }

  net::awaitable<void> serveOne() {
    auto where = dispatch(*routes_, request_);
    if (!where) {
      // After an unparseable target, the 400 is sent and the connection closes.
      keep_alive_ = false;
      co_await reply(plainResponse(request_, beast_http::status::bad_request, "400 Bad Request"));
      co_return;
    }
    if (where->redirect) {
      Response response(beast_http::status::moved_permanently, request_.version());
      response.set(beast_http::field::location, *where->redirect);
      co_await reply(std::move(response));
      co_return;
    }
    co_await (*where->handler)(*this);
  }

  // Answers a request that could not be read, when the fault lies in the request.
  net::awaitable<void> refuseMalformed(const boost::system::error_code& ec) {
    // Only errors in Beast's HTTP category mean a malformed request. Socket and TLS errors end the
    // session without a reply.
    if (ec.category() != beast_http::make_error_code(beast_http::error::bad_method).category()) {
      co_return;  // the connection itself failed: nobody to answer
    }
    auto status = beast_http::status::bad_request;
    if (ec == beast_http::error::header_limit)
      status = beast_http::status::request_header_fields_too_large;
    if (ec == beast_http::error::body_limit) status = beast_http::status::payload_too_large;
    // The reply is HTTP/1.1 because the request's version may never have been parsed. "close" is
    // set because the connection ends after this reply.
    Response response(status, 11);
    response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response.set(beast_http::field::connection, "close");
    // The body reads like "431 Request Header Fields Too Large".
    response.body() = std::to_string(static_cast<int>(status)) + " " +
                      std::string(beast_http::obsolete_reason(status));
    response.prepare_payload();
    // The write's outcome is not checked; run breaks right after this returns.
    co_await beast_http::async_write(*stream_, response, use_result);
  }

  std::unique_ptr<Stream> stream_;
  std::shared_ptr<const Routes> routes_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  Request request_;
  bool keep_alive_ = false;
};

net::awaitable<void> servePlain(TcpSocket socket, std::shared_ptr<const Routes> routes,
                                std::string remote) {
  // The session lives in this coroutine's frame until run returns.
  Session<TcpSocket> session(std::move(socket), routes, std::move(remote));
  co_await session.run();
}

net::awaitable<void> serveTls(TcpSocket socket, std::shared_ptr<ssl::context> tls,
                              std::shared_ptr<const Routes> routes, std::string remote) {
  TlsStream stream(std::move(socket), *tls);
  // The handshake completes before any HTTP is parsed. On failure the stream goes out of scope
  // here, closing the socket.
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_result);
  if (ec) {
    // Handshake failures are the server's own business: they go to standard error.
    std::fprintf(stderr, "http: TLS handshake error from %s: %s\n", remote.c_str(),
                 ec.message().c_str());
    co_return;
  }
  Session<TlsStream> session(std::move(stream), routes, std::move(remote));
  co_await session.run();
}

Result<std::shared_ptr<ssl::context>> loadServerTls(const ServerOptions& options) {
  // Read access is checked first, so a missing file fails with an "open <path>" message naming the
  // path, ahead of the TLS library's own error.
  for (const auto& path : {options.certFile, options.keyFile}) {
    if (::access(path.c_str(), R_OK) != 0) {
      return Fail("open " + path + ": " + std::strerror(errno));
    }
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off, leaving only newer protocol versions.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(options.certFile, ec);
  // The key is loaded only when the chain loaded, and either failure gives the same message
  // prefix.
  if (!ec) tls->use_private_key_file(options.keyFile, ssl::context::pem, ec);
  if (ec) return Fail("tls: failed to load key pair: " + ec.message());
  return tls;
}

Result<tcp::acceptor> listen(net::any_io_executor executor, std::int64_t port) {
  std::string address = ":" + std::to_string(port);
  // Port 0 passes the check and lets the system pick a port; on_listening then reports the real
  // number.
  if (port < 0 || port > 65535) return Fail("listen tcp " + address + ": invalid port");
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Every local address: IPv6 with IPv4 mapped where the host has IPv6, else IPv4 alone.
  tcp::endpoint endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
  // When an IPv6 socket cannot be opened, IPv4 alone is used.
  if (acceptor.open(tcp::v6(), ec); ec) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
    ec.clear();
    acceptor.open(tcp::v4(), ec);
  } else {
    // With v6_only off, the IPv6 socket also accepts IPv4 clients. An error here fails the check
    // just below.
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (ec) return Fail("listen tcp " + address + ": socket: " + ec.message());
  // reuse_address lets a restarted server bind while earlier connections still linger in
  // TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec)
    return Fail("listen tcp " + address + ": bind: " + ec.message());
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return Fail("listen tcp " + address + ": listen: " + ec.message());
  }
  return acceptor;
}

// Accept failures that pass: the process is out of descriptors or memory for a moment, or the
// client gave up before it was accepted.
bool temporary(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

}  // namespace

net::awaitable<Result<void>> Serve(net::io_context& io, ServerOptions options, Routes routes,
                                   std::function<void(std::uint16_t)> on_listening) {
  auto executor = co_await net::this_coro::executor;
  auto acceptor = listen(executor, options.port);
  if (!acceptor) co_return Fail(acceptor.error());
  std::shared_ptr<ssl::context> tls;
  if (options.tls) {
    auto loaded = loadServerTls(options);
    if (!loaded) co_return Fail(loaded.error());
    tls = std::move(*loaded);
  }
  // Called once the socket listens and TLS is loaded, with the actually bound port, which matters
  // when the port given was 0.
  if (on_listening) on_listening(acceptor->local_endpoint().port());
  // All sessions share the routes read-only, and any one connection can keep them alive.
  auto shared_routes = std::make_shared<const Routes>(std::move(routes));

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Each connection gets a fresh strand, so the steps of its coroutine never run concurrently.
    // Separate connections may still run in parallel when several threads run the io_context.
    auto strand = net::make_strand(io);
    auto [ec, socket] = co_await acceptor->async_accept(strand, use_result);
    if (ec && temporary(ec)) {
      // Go on after a pause that grows while the failures last.
      backoff = std::min(backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                         std::chrono::milliseconds(1000));
      net::steady_timer pause(executor, backoff);
      co_await pause.async_wait(use_result);
      continue;
    }
    // Any other accept error stops the server and is returned.
    if (ec) co_return Fail(ec);
    backoff = backoff.zero();
    boost::system::error_code ignored;
    // no_delay turns off Nagle batching so small replies go out at once; a failure to set it is
    // ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remote;
    // A peer that is already gone leaves remote empty rather than failing the accept.
    if (auto endpoint = socket.remote_endpoint(ignored); !ignored) remote = EndpointText(endpoint);
    if (tls) {
      // Spawned detached: the accept loop neither waits for a connection nor learns of its end.
      task::Spawn(strand, serveTls(std::move(socket), tls, shared_routes, std::move(remote)),
                  net::detached);
    } else {
      task::Spawn(strand, servePlain(std::move(socket), shared_routes, std::move(remote)),
                  net::detached);
    }
  }
}

}  // namespace gw::http
