/*
 * Plays scripted byte exchanges against clients on a loopback port. The constructor starts run()
 * on a thread, which accepts connections in turn; the c-th accepted connection plays
 * connections_[c] on its own thread through a Channel, plain or switched to TLS by a step.
 * Mismatches go into problems_, and bytes read by hold steps go into held_, both under mu_.
 * finish() joins the threads and returns the problem text, so it should be called after the client
 * is done.
 */
#include "support/scripted_vnc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace gw::test {
namespace {

// Each send or receive waits at most 10 s; each accept waits at most 15 s.
constexpr int kIoTimeoutSeconds = 10;
constexpr int kAcceptTimeoutMs = 15000;

// Each byte becomes two hex digits and a space, so {0x52, 0x46} gives "52 46 ". cell has room for
// those three chars and the terminator.
std::string hex(const Bytes& bytes) {
  std::string out;
  char cell[4];
  for (auto b : bytes) {
    std::snprintf(cell, sizeof cell, "%02x ", b);
    out += cell;
  }
  return out;
}

// One accepted connection, plain or TLS.
class Channel {
 public:
  // With these time-outs, a stalled peer makes recv or send fail with EAGAIN instead of blocking
  // forever.
  explicit Channel(int fd) : fd_(fd) {
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // The SSL object is freed before its context, and the socket is closed in both plain and TLS
  // modes.
  ~Channel() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // The handshake runs on the socket that is already open, so steps before it exchange plain
  // bytes. Client certificates are checked only when a CA file is given, and requireClientCert
  // also fails a client that sends none. Only the first queued OpenSSL error goes into problem.
  bool startTls(const ServerTls& tls, std::string& problem) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, tls.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      problem = "cannot load the server key pair";
      return false;
    }
    if (!tls.ca.empty()) {
      SSL_CTX_load_verify_locations(ctx_, tls.ca.c_str(), nullptr);
      SSL_CTX_set_verify(
          ctx_, SSL_VERIFY_PEER | (tls.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
          nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      problem = std::string("TLS handshake failed: ") + text;
      return false;
    }
    return true;
  }

  // Bytes read, 0 at the end of the stream, -1 on failure or time-out.
  long readSome(std::uint8_t* into, std::size_t n) {
    if (ssl_ != nullptr) {
      int got = SSL_read(ssl_, into, static_cast<int>(n));
      if (got > 0) return got;
      // A clean TLS close (close_notify) counts as end of stream; every other error counts as
      // failure.
      return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return ::recv(fd_, into, n, 0);
  }

  // Loops over partial writes until every byte is out or a write fails.
  bool writeAll(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      long n = ssl_ != nullptr
                   ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                   : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

// rfbVersion(3, 8) gives "RFB 003.008\n", 12 bytes. bytesOf takes the text only up to the
// terminator.
Bytes rfbVersion(int major, int minor) {
  char text[16];
  std::snprintf(text, sizeof text, "RFB %03d.%03d\n", major, minor);
  return bytesOf(text);
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Step send(Bytes bytes) { return {Step::Kind::kSend, std::move(bytes)}; }
Step expect(Bytes bytes) { return {Step::Kind::kExpect, std::move(bytes)}; }
Step expectClose() { return {Step::Kind::kExpectClose, {}}; }
Step hangUp() { return {Step::Kind::kHangUp, {}}; }
Step startTls() { return {Step::Kind::kStartTls, {}}; }
// Only pause steps use the third field, the duration.
Step pause(std::chrono::milliseconds ms) { return {Step::Kind::kPause, {}, ms}; }
Step hold() { return {Step::Kind::kHold, {}}; }

// The listener is bound and listening before the thread starts, so clients can connect as soon as
// the constructor returns.
ScriptedVncServer::ScriptedVncServer(std::vector<std::vector<Step>> connections, ServerTls tls)
    : connections_(std::move(connections)), tls_(std::move(tls)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

// Blocks until every script has ended or timed out.
ScriptedVncServer::~ScriptedVncServer() {
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string ScriptedVncServer::finish(std::chrono::milliseconds) {
  // Every read and accept of the thread is bounded, so joining is bounded too.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return problems_;
}

Bytes ScriptedVncServer::held() {
  std::lock_guard lock(mu_);
  return held_;
}

int ScriptedVncServer::accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Connection order decides the script: the c-th accept plays connections_[c]. If no connection
// comes within 15 s, one problem is recorded and no more connections are accepted. After 8
// players, all of them are joined before the next accept, so a ninth client waits until the first
// eight scripts end.
void ScriptedVncServer::run() {
  std::vector<std::thread> players;
  for (std::size_t c = 0; c < connections_.size(); ++c) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kAcceptTimeoutMs) != 1) {
      problem(c, 0, "no connection came");
      break;
    }
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      problem(c, 0, "accept failed");
      break;
    }
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    players.emplace_back([this, c, fd] { play(c, fd); });
    // Keep the number of threads small when a test makes many connections one after another.
    if (players.size() >= 8) {
      for (auto& t : players) t.join();
      players.clear();
    }
  }
  for (auto& t : players) t.join();
}

// For example, "connection 1 step 0: no connection came\n".
void ScriptedVncServer::problem(std::size_t conn, std::size_t step, const std::string& text) {
  std::lock_guard lock(mu_);
  problems_ +=
      "connection " + std::to_string(conn) + " step " + std::to_string(step) + ": " + text + "\n";
}

void ScriptedVncServer::play(std::size_t c, int fd) {
  Channel channel(fd);
  const auto& steps = connections_[c];
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    bool go_on = true;
    switch (step.kind) {
      case Step::Kind::kSend:
        if (!channel.writeAll(step.bytes)) go_on = false;
        break;
      // Reads exactly as many bytes as expected. A close or time-out leaves got shorter, and the
      // problem shows what did arrive.
      case Step::Kind::kExpect: {
        Bytes got(step.bytes.size());
        std::size_t have = 0;
        while (have < got.size()) {
          long n = channel.readSome(got.data() + have, got.size() - have);
          if (n <= 0) break;
          have += static_cast<std::size_t>(n);
        }
        got.resize(have);
        if (got != step.bytes) {
          problem(c, s, "expected " + hex(step.bytes) + "got " + hex(got));
          go_on = false;
        }
        break;
      }
      // A read of 0 is the expected close. A byte that arrives is reported, and a time-out shows
      // up as EAGAIN. Other read failures end the script without a problem.
      case Step::Kind::kExpectClose: {
        std::uint8_t byte;
        long n = channel.readSome(&byte, 1);
        if (n > 0) problem(c, s, "expected the client to close, got " + hex({byte}));
        if (n < 0 && errno == EAGAIN) problem(c, s, "the client did not close");
        go_on = false;
        break;
      }
      // Ends the script; the Channel destructor closes the socket.
      case Step::Kind::kHangUp:
        go_on = false;
        break;
      case Step::Kind::kStartTls: {
        std::string text;
        if (!channel.startTls(tls_, text)) {
          problem(c, s, text);
          go_on = false;
        }
        break;
      }
      case Step::Kind::kPause:
        std::this_thread::sleep_for(step.pause);
        break;
      // Appends every byte the client sends to held_, which all connections share, until the
      // client closes or a read times out.
      case Step::Kind::kHold: {
        std::uint8_t buffer[4096];
        for (;;) {
          long n = channel.readSome(buffer, sizeof buffer);
          if (n <= 0) break;
          std::lock_guard lock(mu_);
          held_.insert(held_.end(), buffer, buffer + n);
        }
        go_on = false;
        break;
      }
    }
    // Any failed or ending step stops this connection's script.
    if (!go_on) break;
  }
}

}  // namespace gw::test
