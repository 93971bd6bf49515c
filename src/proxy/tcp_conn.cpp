/*
 * Dials TCP connections under a deadline and wraps connected sockets as ByteConn. Dial splits the
 * address, then races connectAny against a timer; connectAny gets endpoints from endpointsOf
 * (literal addresses directly, names through the resolver) and tries them in order. TcpConn turns
 * socket errors into the shared Error kinds: our own close, end of stream, or the system's text.
 * The keep-alive helpers set options on the socket of an existing TcpConn.
 */
#include "proxy/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/stream_conn.hpp"

namespace gw::proxy {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// as_tuple makes each awaited operation yield its error_code alongside the value instead of
// throwing, so failures can be turned into Result values.
constexpr auto use_result = net::as_tuple(net::use_awaitable);

// Splits host:port at the last colon; brackets around an IPv6 host are dropped.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon is used so that colons inside an IPv6 host stay in the host; "[::1]:5900" gives
  // host "::1" and port "5900".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  // "host:" has an empty port and is refused, as is an address with no colon at all.
  return !port.empty();
}

// The endpoints to try for host:port, resolving names when the host is not a literal address.
net::awaitable<Result<std::vector<tcp::endpoint>>> endpointsOf(const std::string& host,
                                                               const std::string& port) {
  std::vector<tcp::endpoint> endpoints;
  char* end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  // A port is numeric only when strtoul consumes the whole string and the value fits 16 bits;
  // "5900" passes, while a service name or "70000" falls through to the resolver.
  bool numeric_port = end != nullptr && *end == '\0' && number <= 65535;
  if (numeric_port) {
    auto p = static_cast<std::uint16_t>(number);
    // An empty host means the local host: IPv4 loopback comes first, so async_connect tries it
    // before IPv6.
    if (host.empty()) {
      endpoints.emplace_back(net::ip::address_v4::loopback(), p);
      endpoints.emplace_back(net::ip::address_v6::loopback(), p);
      co_return endpoints;
    }
    boost::system::error_code ec;
    // A literal address needs no lookup; only a name, or a non-numeric port, reaches the resolver.
    auto literal = net::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, p);
      co_return endpoints;
    }
  }
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, use_result);
  if (ec) co_return Fail("lookup " + host + ": " + ec.message());
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

net::awaitable<Result<tcp::socket>> connectAny(std::string host, std::string port) {
  auto endpoints = co_await endpointsOf(host, port);
  if (!endpoints) co_return Fail(endpoints.error());
  tcp::socket socket(co_await net::this_coro::executor);
  // async_connect tries the endpoints one after another until one connects; on failure ec is the
  // error of the last attempt.
  auto [ec, chosen] = co_await net::async_connect(socket, *endpoints, use_result);
  if (ec) co_return Fail(ec);
  co_return std::move(socket);
}

}  // namespace

TcpConn::TcpConn(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  // If the peer address cannot be read, remote_ stays empty and remoteAddress() returns "".
  if (!ec) remote_ = http::EndpointText(endpoint);
}

TcpConn::~TcpConn() { close(); }

net::awaitable<Result<std::size_t>> TcpConn::readSome(std::span<std::uint8_t> into) {
  // After close() the socket is not touched again; the caller gets the closed-connection error.
  if (closed_) co_return Fail(std::string(kClosedConnection));
  auto [ec, n] =
      co_await socket_.async_read_some(net::buffer(into.data(), into.size()), use_result);
  if (ec) co_return Fail(failure(ec));
  co_return n;
}

net::awaitable<Result<void>> TcpConn::write(std::span<const std::uint8_t> bytes) {
  if (closed_) co_return Fail(std::string(kClosedConnection));
  auto [ec, n] =
      co_await net::async_write(socket_, net::buffer(bytes.data(), bytes.size()), use_result);
  if (ec) co_return Fail(failure(ec));
  co_return Result<void>();
}

void TcpConn::close() {
  // closed_ makes close idempotent, so the destructor can call it after an explicit close;
  // shutdown and close errors are ignored.
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Error TcpConn::failure(const boost::system::error_code& ec) const {
  // Aborted and bad-descriptor errors come from our own close, so they are reported as a closed
  // connection rather than as system text.
  if (closed_ || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return Error(std::string(kClosedConnection));
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return EndOfStream();
  return Error(ec.message());
}

net::awaitable<Result<std::shared_ptr<TcpConn>>> Dial(std::string_view address,
                                                      std::chrono::milliseconds limit) {
  std::string prefix = "dial tcp " + std::string(address) + ": ";
  std::string host, port;
  if (!splitHostPort(address, host, port)) co_return Fail(prefix + "missing port in address");
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  // With ||, whichever finishes first cancels the other; index 1 means the timer fired first, and
  // name resolution counts against the same limit.
  auto outcome = co_await (connectAny(host, port) || timer.async_wait(net::use_awaitable));
  if (outcome.index() == 1) co_return Fail(prefix + "i/o timeout");
  auto& connected = std::get<0>(outcome);
  if (!connected) co_return Fail(prefix + connected.error().message());
  co_return std::make_shared<TcpConn>(std::move(*connected));
}

Result<void> EnableKeepAlive(TcpConn& conn) {
  boost::system::error_code ec;
  conn.socket().set_option(tcp::socket::keep_alive(true), ec);
  if (ec) return Fail(ec);
  return {};
}

Result<void> SetKeepAlivePeriod(TcpConn& conn, std::chrono::seconds period) {
  // The same number of seconds is used for both the idle time and the probe interval; if the first
  // setsockopt fails, the second is not attempted.
  int secs = static_cast<int>(period.count());
  int fd = conn.socket().native_handle();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace gw::proxy
