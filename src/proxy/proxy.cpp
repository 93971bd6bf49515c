/*
 * Serves WebSockets: the token handler finds the backend, NewPeer connects it, the peer is
 * recorded in a mutex-guarded set, and the two directions run side by side, server to browser on a
 * spawned sibling task. When the browser-to-server copy ends, the peer is removed and closed.
 * Errors caused by this side's own close are not logged.
 */
#include "proxy/proxy.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/task.hpp"
#include "conf/app_config.hpp"
#include "http/query.hpp"
#include "logging/logging.hpp"

namespace gw::proxy {
namespace net = boost::asio;

namespace {

constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};

// An error whose message contains kClosedConnection comes from a connection this side closed, so
// it is not worth logging.
bool closedByUs(const Error& error) {
  return error.message().find(kClosedConnection) != std::string::npos;
}

// The server -> browser direction, on a task of its own; it closes nothing when it ends.
net::awaitable<void> relayTarget(std::shared_ptr<Peer> peer) {
  auto copied = co_await peer->ReadTarget();
  if (!copied && !closedByUs(copied.error())) logging::Info(copied.error().message());
}

}  // namespace

net::awaitable<Result<Backend>> defaultTokenHandler(const http::Request&) {
  co_return Backend{":5901", ""};
}

std::chrono::milliseconds ConfiguredHandshakeTimeout() {
  auto seconds = conf::Conf.AppInfo.HandshakeTimeout;
  // A HandshakeTimeout of zero or less falls back to 30 s; for example, 10 gives 10000 ms.
  if (seconds <= 0) return kDefaultHandshakeTimeout;
  return std::chrono::seconds(seconds);
}

// A Config timeout of zero or less falls back to the configured value, which is read once, here.
Proxy::Proxy(Config config)
    : tokenHandler_(config.tokenHandler ? std::move(config.tokenHandler)
                                        : TokenHandler(defaultTokenHandler)),
      handshakeTimeout_(config.handshakeTimeout.count() > 0 ? config.handshakeTimeout
                                                            : ConfiguredHandshakeTimeout()) {}

std::shared_ptr<Proxy> New(Config config) { return std::make_shared<Proxy>(std::move(config)); }

std::size_t Proxy::peerCount() {
  std::unique_lock lock(l_);
  return peers_.size();
}

void Proxy::addPeer(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(l_);
  peers_.insert(peer);
}

net::awaitable<void> Proxy::deletePeer(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock lock(l_);
    peers_.erase(peer);
  }
  // Closing sends a frame to the browser, so it runs after the lock is released: no lock is held
  // across a write.
  co_await peer->Close();
}

net::awaitable<void> Proxy::ServeWS(std::shared_ptr<WebSocketConn> conn) {
  logging::Debugf("ServeWS");
  logging::Debugf("request url: %v",
                  http::MaskedUrl(conn->request().target(), {"token", "password", "pwd"}));

  auto backend = co_await tokenHandler_(conn->request());
  if (!backend) {
    logging::Infof("get vnc backend failed: %v", backend.error());
    co_return;
  }
  auto peer = co_await NewPeer(conn, backend->address, handshakeTimeout_);
  if (!peer) {
    logging::Infof("new vnc peer failed: %v", peer.error());
    co_return;
  }
  addPeer(*peer);

  // relayTarget holds its own shared_ptr, so the peer stays alive until that direction has
  // finished too.
  task::SpawnSibling(co_await net::this_coro::executor, relayTarget(*peer), net::detached);
  // Only the browser-to-server direction is awaited here; its end, normal or not, starts the
  // teardown.
  auto copied = co_await (*peer)->ReadSource();
  if (!copied && !closedByUs(copied.error())) logging::Info(copied.error().message());

  logging::Info("close peer");
  co_await deletePeer(*peer);
}

}  // namespace gw::proxy
