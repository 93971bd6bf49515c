#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/byte_conn.hpp"
#include "base/result.hpp"

namespace gw::proxy {

// A TCP connection this process dialled, as a ByteConn. The socket stays reachable so that TLS can
// be layered over it.
class TcpConn final : public ByteConn {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket);
  ~TcpConn() override;

  boost::asio::awaitable<Result<std::size_t>> readSome(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override;
  void close() override;
  std::string remoteAddress() const override { return remote_; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool closed() const { return closed_; }
  // The Error for a failed operation on this connection: our own close, the end of the stream, or
  // the system's text.
  Error failure(const boost::system::error_code& ec) const;

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string remote_;
  bool closed_ = false;
};

// Dials host:port (an empty host is the local host), giving up after limit, name resolution
// included.
boost::asio::awaitable<Result<std::shared_ptr<TcpConn>>> Dial(std::string_view address,
                                                              std::chrono::milliseconds limit);

// Switches TCP keep-alive on.
Result<void> EnableKeepAlive(TcpConn& conn);
// Sets the idle time before the first keep-alive probe and the interval between probes.
Result<void> SetKeepAlivePeriod(TcpConn& conn, std::chrono::seconds period);

}  // namespace gw::proxy
