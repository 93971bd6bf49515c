/*
 * Relays bytes between a browser WebSocket and a VNC server. NewPeer dials the server, turns on
 * keep-alive and races Connect's security proxying against a timer; only a successful Connect
 * yields a Peer. ReadSource and ReadTarget each loop over one direction with a buffer of their
 * own, and Close shuts the browser side and then the server side.
 */
#include "proxy/peer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/rfb_vencrypt.hpp"
#include "proxy/tcp_conn.hpp"

namespace gw::proxy {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

Error sourceToTarget(std::string_view origin, std::string_view server, const Error& cause) {
  return Wrap(
      "copy source(" + std::string(origin) + ") => target(" + std::string(server) + ") failed",
      cause);
}

Error targetToSource(std::string_view server, std::string_view origin, const Error& cause) {
  return Wrap(
      "copy target(" + std::string(server) + ") => source(" + std::string(origin) + ") failed",
      cause);
}

// Whole seconds print as seconds: 30000 ms gives 30s, while 1500 ms gives 1500ms.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Peer::Peer(std::shared_ptr<WebSocketConn> source, ByteConnPtr target)
    : source_(std::move(source)), target_(std::move(target)) {}

net::awaitable<Result<void>> Peer::ReadSource() {
  // The buffer starts uninitialised; only the byte count returned by each read is ever forwarded.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
  std::span<std::uint8_t> into(buffer.get(), kRelayBufferSize);
  for (;;) {
    auto n = co_await source_->readSome(into);
    if (!n) {
      // The browser ending its stream is a normal finish, not an error.
      if (n.error().kind() == kEndOfStream) co_return Result<void>();
      co_return Fail(sourceToTarget(source_->origin(), target_->remoteAddress(), n.error()));
    }
    // The next read waits for this write, so a slow server holds back reading from the browser.
    if (auto w = co_await target_->write(into.first(*n)); !w) {
      co_return Fail(sourceToTarget(source_->origin(), target_->remoteAddress(), w.error()));
    }
  }
}

net::awaitable<Result<void>> Peer::ReadTarget() {
  // The frame header goes into the headroom in front of what was read.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFrameHeadroom + kRelayBufferSize);
  std::span<std::uint8_t> frame(buffer.get(), kFrameHeadroom + kRelayBufferSize);
  for (;;) {
    auto n = co_await target_->readSome(frame.subspan(kFrameHeadroom));
    if (!n) {
      if (n.error().kind() == kEndOfStream) co_return Result<void>();
      co_return Fail(targetToSource(target_->remoteAddress(), source_->origin(), n.error()));
    }
    // With 100 bytes read, the span is kFrameHeadroom + 100 long, and the second argument tells
    // writeFrame where the payload starts.
    if (auto w = co_await source_->writeFrame(frame.first(kFrameHeadroom + *n), kFrameHeadroom);
        !w) {
      co_return Fail(targetToSource(target_->remoteAddress(), source_->origin(), w.error()));
    }
  }
}

net::awaitable<void> Peer::Close() {
  // The close frame is awaited first; the server connection is closed afterwards whatever that
  // send reported.
  co_await source_->closeWithStatus(kCloseNormal);
  target_->close();
}

net::awaitable<Result<std::shared_ptr<Peer>>> NewPeer(std::shared_ptr<WebSocketConn> conn,
                                                      std::string address,
                                                      std::chrono::milliseconds handshake_limit) {
  if (!conn) co_return Fail("websocket connection is nil");
  auto dialled = co_await Dial(address, kBackendDialTimeout);
  if (!dialled) co_return Fail(Wrap("cannot connect to vnc backend", dialled.error()));
  // From here the TCP connection closes on every failure, with the last owner.
  auto server = std::move(*dialled);
  if (auto ok = EnableKeepAlive(*server); !ok) {
    co_return Fail(Wrap("enable vnc backend connection keepalive failed", ok.error()));
  }
  if (auto ok = SetKeepAlivePeriod(*server, kBackendKeepAlive); !ok) {
    co_return Fail(Wrap("set vnc backend connection keepalive period failed", ok.error()));
  }

  // A server or browser that goes silent in the middle of the handshake is given up on.
  net::steady_timer limit(co_await net::this_coro::executor, handshake_limit);
  // The || operator runs both and cancels the one that loses; index 0 holds Connect's result,
  // index 1 the timer's.
  auto outcome = co_await (Connect(address, *conn, server, handshake_limit) ||
                           limit.async_wait(net::use_awaitable));
  if (outcome.index() == 1) {
    // The server connection is closed at once instead of waiting for its last owner to let it go.
    server->close();
    co_return Fail("vnc security handshake timed out after " + durationText(handshake_limit));
  }
  auto target = std::move(std::get<0>(outcome));
  if (!target) {
    server->close();
    co_return Fail(target.error());
  }
  // The target is whichever connection Connect returned: the plain server connection or a TLS one
  // wrapped around it.
  co_return std::make_shared<Peer>(std::move(conn), std::move(*target));
}

}  // namespace gw::proxy
