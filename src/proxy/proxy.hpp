#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/server.hpp"
#include "proxy/peer.hpp"
#include "proxy/websocket.hpp"

namespace gw::proxy {

// Where the VNC server of a WebSocket's instance is.
struct Backend {
  std::string address;     // host:port to dial; an empty host is the local host
  std::string instanceId;  // for the caller's information only
};

// Finds the VNC server for the opening request of a WebSocket.
using TokenHandler = std::function<boost::asio::awaitable<Result<Backend>>(const http::Request&)>;

// Construction settings of a Proxy.
struct Config {
  TokenHandler tokenHandler;  // defaultTokenHandler when empty
  // Bound of the security handshakes with the VNC server and the browser; the configured
  // HandshakeTimeout (30 s when unset) when zero.
  std::chrono::milliseconds handshakeTimeout{0};
};

// Ignores the request: port 5901 on the local host.
boost::asio::awaitable<Result<Backend>> defaultTokenHandler(const http::Request& request);

// The handshake bound from the configuration: AppInfo.HandshakeTimeout seconds, 30 when unset.
std::chrono::milliseconds ConfiguredHandshakeTimeout();

// Serves browser WebSockets: finds each one's VNC server, connects it and relays until the
// browser side ends.
class Proxy {
 public:
  explicit Proxy(Config config);

  // Serves one accepted WebSocket from start to end. The caller closes the network connection
  // afterwards.
  boost::asio::awaitable<void> ServeWS(std::shared_ptr<WebSocketConn> conn);

  // The peers relaying now.
  std::size_t peerCount();

 private:
  void addPeer(const std::shared_ptr<Peer>& peer);
  boost::asio::awaitable<void> deletePeer(const std::shared_ptr<Peer>& peer);

  std::set<std::shared_ptr<Peer>> peers_;
  std::shared_mutex l_;
  TokenHandler tokenHandler_;
  std::chrono::milliseconds handshakeTimeout_;
};

// A Proxy with the default token handler when config has none.
std::shared_ptr<Proxy> New(Config config);

}  // namespace gw::proxy
