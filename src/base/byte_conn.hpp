#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace gw {

// Error kind of a read that met the orderly end of the stream ("EOF").
inline constexpr int kEndOfStream = 1;
// Text of every failure of an operation on a connection that this process closed itself.
inline constexpr std::string_view kClosedConnection = "use of closed network connection";

// One awaitable byte stream, whatever it runs over (TCP, TLS, a WebSocket). A connection serves
// one reader and one writer at a time; both run on the connection's strand.
class ByteConn {
 public:
  virtual ~ByteConn() = default;

  // Reads what has arrived, at least one byte, at most into.size(). The end of the stream is an
  // Error of kind kEndOfStream.
  virtual boost::asio::awaitable<Result<std::size_t>> readSome(std::span<std::uint8_t> into) = 0;
  // Writes all of bytes.
  virtual boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) = 0;
  // Closes the connection; operations under way or later fail with kClosedConnection.
  virtual void close() = 0;
  // The peer's address as host:port.
  virtual std::string remoteAddress() const = 0;
};

using ByteConnPtr = std::shared_ptr<ByteConn>;

// The Error for a read at the end of the stream.
inline Error EndOfStream() { return Error("EOF", kEndOfStream); }

}  // namespace gw
