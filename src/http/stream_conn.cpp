/*
 * Wraps a plain TCP socket or a TLS stream over one in the ByteConn interface. Any bytes already
 * read past an HTTP request sit in a pending buffer, and reads serve them before touching the
 * stream. Stream error codes are turned into the project's Error values, which set a closed
 * connection and end of stream apart from other failures. Only the two stream types given at the
 * end of the file are instantiated.
 */
#include "http/stream_conn.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace gw::http {
namespace net = boost::asio;
namespace {

// With as_tuple, each awaited operation yields its error code and byte count instead of throwing,
// so every failure goes through failure().
constexpr auto use_result = net::as_tuple(net::use_awaitable);

// The raw TCP socket under either stream type, used for the peer address, shutdown and close.
TcpSocket& lowest(TcpSocket& s) { return s; }
TcpSocket& lowest(TlsStream& s) { return s.next_layer(); }

template <class Stream>
class StreamConn final : public ByteConn {
 public:
  // The peer address is read once, here; if the socket cannot report it, remote_ stays empty.
  StreamConn(Stream stream, std::string already_read)
      : stream_(std::move(stream)), pending_(std::move(already_read)) {
    boost::system::error_code ec;
    auto endpoint = lowest(stream_).remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(endpoint);
  }

  // Destroying the object closes the socket even if the handler never called close().
  ~StreamConn() override { close(); }

  net::awaitable<Result<std::size_t>> readSome(std::span<std::uint8_t> into) override {
    if (closed_) co_return Fail(std::string(kClosedConnection));
    // Leftover request bytes come before any read from the stream, so the caller sees the byte
    // order the peer sent.
    if (pending_offset_ < pending_.size()) {
      std::size_t n = std::min(into.size(), pending_.size() - pending_offset_);
      std::memcpy(into.data(), pending_.data() + pending_offset_, n);
      pending_offset_ += n;
      // Once the last pending byte is handed out, swapping with an empty string frees its storage;
      // the offset then exceeds the size, so this branch is never taken again.
      if (pending_offset_ == pending_.size()) std::string().swap(pending_);
      co_return n;
    }
    auto [ec, n] =
        co_await stream_.async_read_some(net::buffer(into.data(), into.size()), use_result);
    if (ec) co_return Fail(failure(ec));
    co_return n;
  }

  net::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
    if (closed_) co_return Fail(std::string(kClosedConnection));
    auto [ec, n] =
        co_await net::async_write(stream_, net::buffer(bytes.data(), bytes.size()), use_result);
    if (ec) co_return Fail(failure(ec));
    co_return Result<void>();
  }

  // A second call returns early, since closed_ is already set; shutdown and close errors are
  // ignored.
  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    lowest(stream_).shutdown(net::socket_base::shutdown_both, ignored);
    lowest(stream_).close(ignored);
  }

  std::string remoteAddress() const override { return remote_; }

 private:
  // Errors caused by our own close (aborted or bad descriptor, or any error after closed_) read as
  // a closed connection; EOF, and a TLS stream cut without close_notify, read as a normal end of
  // stream.
  Error failure(const boost::system::error_code& ec) const {
    if (closed_ || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      return Error(std::string(kClosedConnection));
    }
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return EndOfStream();
    return Error(ec.message());
  }

  Stream stream_;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  std::string remote_;
  bool closed_ = false;
};

}  // namespace

std::string EndpointText(const net::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

template <class Stream>
ByteConnPtr MakeStreamConn(Stream stream, std::string already_read) {
  return std::make_shared<StreamConn<Stream>>(std::move(stream), std::move(already_read));
}

// Explicit instantiations matching the extern declarations in the header, so other files link
// against these two.
template ByteConnPtr MakeStreamConn<TcpSocket>(TcpSocket, std::string);
template ByteConnPtr MakeStreamConn<TlsStream>(TlsStream, std::string);

}  // namespace gw::http
