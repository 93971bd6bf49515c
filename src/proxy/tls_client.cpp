/*
 * Builds a client TLS context from PEM files and layers a TLS stream over a dialled TcpConn.
 * readSome and write both pass through handshake(), so the handshake runs inside whichever call
 * comes first. state_, handshake_error_ and the handshake_done_ timer are shared by those calls: a
 * second caller waits on the timer, which is only ever cancelled, never expired, and is cancelled
 * when the handshake ends or the connection closes. Closing goes to the TCP connection underneath.
 */
#include "proxy/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace gw::proxy {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto use_result = net::as_tuple(net::use_awaitable);

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, so the message carries the system reason, such as a
  // missing file.
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return content.str();
}

// The text of the latest OpenSSL error, clearing the queue.
std::string lastOpensslError() {
  // Only the first queued error is reported; the rest of the queue is dropped so that later checks
  // do not see stale entries.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> LoadClientTls(const TlsFiles& files) {
  // All three files are read before any parsing, so a missing file is reported before any TLS
  // error.
  auto cert = readWhole(files.cert);
  if (!cert) return Fail(cert.error());
  auto key = readWhole(files.key);
  if (!key) return Fail(key.error());
  auto bundle = readWhole(files.caBundle);
  if (!bundle) return Fail(bundle.error());

  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->use_certificate_chain(net::buffer(*cert), ec);
  if (ec) return Fail("tls: failed to load client certificate " + files.cert + ": " + ec.message());
  context->use_private_key(net::buffer(*key), ssl::context::pem, ec);
  if (ec) return Fail("tls: failed to load client key " + files.key + ": " + ec.message());
  // Rejects a key that does not belong to the certificate loaded just before.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return Fail("tls: private key does not match public key: " + lastOpensslError());
  }

  // Trust roots: every certificate of the bundle, and nothing from the system's store.
  X509_STORE* store = X509_STORE_new();
  BIO* in = BIO_new_mem_buf(bundle->data(), static_cast<int>(bundle->size()));
  int count = 0;
  // PEM_read_bio_X509 returns null at the end of the data, which also leaves an error on the
  // queue; the ERR_clear_error below removes it.
  while (X509* ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    // Only certificates the store accepted are counted. The store keeps its own reference, so each
    // parsed copy is freed here.
    if (X509_STORE_add_cert(store, ca) == 1) ++count;
    X509_free(ca);
  }
  BIO_free(in);
  ERR_clear_error();
  // A bundle with no readable certificate is an error; the unused store is freed because nothing
  // owns it yet.
  if (count == 0) {
    X509_STORE_free(store);
    return Fail("tls: no CA certificate found in " + files.caBundle);
  }
  // The context takes ownership of the store, which replaces its default store, so only the
  // bundle's roots decide trust.
  SSL_CTX_set_cert_store(context->native_handle(), store);
  context->set_verify_mode(ssl::verify_peer);
  // A server that closes without close_notify (as QEMU does when it refuses a client) ends the
  // stream; it is not a failure of its own.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

// stream_ holds a reference to the socket inside tcp_, and members are initialized in declaration
// order, so tcp_ and context_ are set before stream_. handshake_done_ expires at time_point::max,
// so its waits end only by cancel().
TlsConn::TlsConn(std::shared_ptr<TcpConn> tcp, std::shared_ptr<ssl::context> context,
                 std::chrono::milliseconds handshake_limit)
    : tcp_(std::move(tcp)),
      context_(std::move(context)),
      stream_(tcp_->socket(), *context_),
      handshake_limit_(handshake_limit),
      handshake_done_(tcp_->socket().get_executor(), net::steady_timer::time_point::max()) {}

Error TlsConn::failure(const boost::system::error_code& ec) const {
  // Errors after the TCP connection was closed, or aborted operations, are reported as a closed
  // connection, as in TcpConn.
  if (tcp_->closed() || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return Error(std::string(kClosedConnection));
  }
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) return EndOfStream();
  return Error(ec.message());
}

net::awaitable<Result<void>> TlsConn::handshake() {
  switch (state_) {
    case Handshake::kDone:
      co_return Result<void>();
    case Handshake::kFailed:
      co_return Fail(handshake_error_);
    case Handshake::kRunning:
      // The other direction is handshaking: wait for its outcome.
      while (state_ == Handshake::kRunning) {
        co_await handshake_done_.async_wait(use_result);
        if (tcp_->closed()) co_return Fail(std::string(kClosedConnection));
      }
      // Calling again returns the recorded outcome: success for kDone, or the stored error for
      // kFailed.
      co_return co_await handshake();
    case Handshake::kNotStarted:
      break;
  }
  state_ = Handshake::kRunning;
  net::steady_timer limit(tcp_->socket().get_executor(), handshake_limit_);
  // If the timer wins, the || operator cancels the pending handshake.
  auto outcome = co_await (stream_.async_handshake(ssl::stream_base::client, use_result) ||
                           limit.async_wait(use_result));
  if (outcome.index() == 1) {
    handshake_error_ = Error("tls handshake with vnc server timed out");
  } else if (auto [ec] = std::get<0>(outcome); ec) {
    handshake_error_ = failure(ec);
  }
  // Success is recognised by handshake_error_ still holding an empty message; the cancel then
  // wakes any caller waiting in the kRunning branch.
  state_ = handshake_error_.message().empty() ? Handshake::kDone : Handshake::kFailed;
  handshake_done_.cancel();
  if (state_ == Handshake::kFailed) co_return Fail(handshake_error_);
  co_return Result<void>();
}

net::awaitable<Result<std::size_t>> TlsConn::readSome(std::span<std::uint8_t> into) {
  if (tcp_->closed()) co_return Fail(std::string(kClosedConnection));
  // Every read goes through handshake(); once the state is kDone it returns at once.
  if (auto ok = co_await handshake(); !ok) co_return Fail(ok.error());
  auto [ec, n] =
      co_await stream_.async_read_some(net::buffer(into.data(), into.size()), use_result);
  if (ec) co_return Fail(failure(ec));
  co_return n;
}

net::awaitable<Result<void>> TlsConn::write(std::span<const std::uint8_t> bytes) {
  if (tcp_->closed()) co_return Fail(std::string(kClosedConnection));
  if (auto ok = co_await handshake(); !ok) co_return Fail(ok.error());
  auto [ec, n] =
      co_await net::async_write(stream_, net::buffer(bytes.data(), bytes.size()), use_result);
  if (ec) co_return Fail(failure(ec));
  co_return Result<void>();
}

void TlsConn::close() {
  // Closing the TCP socket aborts pending TLS operations, and the cancel wakes a caller waiting
  // for a handshake, which then sees the closed connection.
  tcp_->close();
  handshake_done_.cancel();
}

}  // namespace gw::proxy
