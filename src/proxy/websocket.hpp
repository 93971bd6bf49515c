#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/byte_conn.hpp"
#include "base/result.hpp"
#include "http/server.hpp"

namespace gw::proxy {

// Close status codes sent to the browser.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
// Room a caller leaves in front of a payload for writeFrame's header.
inline constexpr std::size_t kFrameHeadroom = 10;

// The server side of an accepted WebSocket as a byte stream: reads give the payloads of the
// browser's data frames in order (at most the rest of the current frame per read, unmasked in
// place in the caller's buffer), each write is one binary frame. Pings are answered, a close
// frame or an unmasked frame ends the stream. Writes are serialised, so the relay's data frames,
// pongs and the closing frame never interleave. All use runs on the connection's strand.
class WebSocketConn final : public ByteConn {
 public:
  WebSocketConn(boost::asio::any_io_executor executor, ByteConnPtr raw, http::Request request);

  boost::asio::awaitable<Result<std::size_t>> readSome(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override;
  // Closes the network connection at once.
  void close() override;
  std::string remoteAddress() const override { return raw_->remoteAddress(); }

  // Writes frame[headroom..] as one binary frame, building the header in the headroom in front of
  // the payload, so the frame leaves in one write without copying the payload.
  boost::asio::awaitable<Result<void>> writeFrame(std::span<std::uint8_t> frame,
                                                  std::size_t headroom);
  // Sends a close frame with status (unless one was sent already), then closes the network
  // connection. A browser that does not take the frame within a second is not waited for.
  boost::asio::awaitable<void> closeWithStatus(std::uint16_t status);

  // The opening request of the WebSocket.
  const http::Request& request() const { return request_; }
  // The browser's Origin header, as text.
  std::string origin() const;

 private:
  // Where the reader is in the browser's stream of frames.
  struct FrameState {
    std::uint64_t remaining = 0;  // payload bytes of the current data frame still to come
    std::array<std::uint8_t, 4> mask{};
    std::size_t mask_offset = 0;
  };

  boost::asio::awaitable<Result<void>> readHeader();
  boost::asio::awaitable<Result<void>> fill(std::size_t want);
  boost::asio::awaitable<Result<std::size_t>> readPayload(std::span<std::uint8_t> into);
  boost::asio::awaitable<Result<void>> handleControl(std::uint8_t opcode, std::size_t length,
                                                     std::array<std::uint8_t, 4> mask);
  boost::asio::awaitable<Result<void>> sendControl(std::uint8_t opcode,
                                                   std::span<const std::uint8_t> payload);
  boost::asio::awaitable<Result<void>> writeLocked(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<Result<void>> protocolError();

  boost::asio::any_io_executor executor_;
  ByteConnPtr raw_;
  http::Request request_;
  FrameState frame_;
  bool in_data_frame_ = false;
  bool ended_ = false;
  bool close_sent_ = false;
  // Bytes read past a frame header: at most one header's worth, handed out before the socket.
  std::array<std::uint8_t, 14> pending_{};
  std::size_t pending_begin_ = 0;
  std::size_t pending_end_ = 0;
  // Serialises writes: a writer waits on the timer while another write is under way.
  bool writing_ = false;
  boost::asio::steady_timer write_done_;
};

// Answers the opening handshake of a WebSocket on exchange. On success the connection is taken
// over and returned; on refusal the bare status reply is sent, the connection closed, and nothing
// returned.
boost::asio::awaitable<std::shared_ptr<WebSocketConn>> Accept(http::Exchange& exchange);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

}  // namespace gw::proxy
