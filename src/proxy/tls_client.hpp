#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/byte_conn.hpp"
#include "base/result.hpp"
#include "proxy/tcp_conn.hpp"

namespace gw::proxy {

// The client TLS settings towards a VNC server: the client key pair and the CA bundle that alone
// decides which server certificates are trusted.
struct TlsFiles {
  std::string cert;
  std::string key;
  std::string caBundle;
};

// Reads the key pair and the CA bundle from their files and builds a client context that
// presents the certificate when asked and verifies the server's chain against the bundle only.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadClientTls(const TlsFiles& files);

// A TLS client over a dialled TCP connection. The handshake runs inside the first read or write
// (whichever comes first; the other waits for it) and is given up after a time limit. Closing it
// closes the TCP connection.
class TlsConn final : public ByteConn {
 public:
  TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<boost::asio::ssl::context> context,
          std::chrono::milliseconds handshake_limit);

  boost::asio::awaitable<Result<std::size_t>> readSome(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override;
  void close() override;
  std::string remoteAddress() const override { return tcp_->remoteAddress(); }

 private:
  enum class Handshake { kNotStarted, kRunning, kDone, kFailed };

  boost::asio::awaitable<Result<void>> handshake();
  Error failure(const boost::system::error_code& ec) const;

  std::shared_ptr<TcpConn> tcp_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream_;
  std::chrono::milliseconds handshake_limit_;
  Handshake state_ = Handshake::kNotStarted;
  Error handshake_error_;
  boost::asio::steady_timer handshake_done_;
};

}  // namespace gw::proxy
