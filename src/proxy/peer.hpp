#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/byte_conn.hpp"
#include "base/result.hpp"
#include "proxy/websocket.hpp"

namespace gw::proxy {

// Size of each direction's relay buffer.
inline constexpr std::size_t kRelayBufferSize = 32 * 1024;
// Limits of the VNC server connection.
inline constexpr std::chrono::seconds kBackendDialTimeout{5};
inline constexpr std::chrono::seconds kBackendKeepAlive{30};

// The two connections of one console being relayed: the browser's WebSocket (source) and the VNC
// server connection (target). The peer owns both; closing it closes both.
class Peer {
 public:
  Peer(std::shared_ptr<WebSocketConn> source, ByteConnPtr target);

  // Copies browser -> VNC server until the browser side ends (no error then).
  boost::asio::awaitable<Result<void>> ReadSource();
  // Copies VNC server -> browser, one binary frame per chunk read, until the server side ends (no
  // error then).
  boost::asio::awaitable<Result<void>> ReadTarget();
  // Sends the browser a close frame (1000), closes its connection, then the server's.
  boost::asio::awaitable<void> Close();

 private:
  std::shared_ptr<WebSocketConn> source_;
  ByteConnPtr target_;
};

// Dials the VNC server at address, sets keep-alive, runs the security proxying (bounded by
// handshake_limit, TLS handshake included) and returns the peer over the two connections.
boost::asio::awaitable<Result<std::shared_ptr<Peer>>> NewPeer(
    std::shared_ptr<WebSocketConn> conn, std::string address,
    std::chrono::milliseconds handshake_limit);

}  // namespace gw::proxy
