// Relay comparison: the gateway's /ws path against a direct TCP connection, socat as a plain TCP
// relay and websockify, all on 127.0.0.1, measured side by side in one run.
//
// The harness runs everything itself: an RFB 3.8 backend (security type None) with sink, source,
// echo and idle modes, a fake cloud API server that answers every VNC address lookup with the
// backend, socat, two websockify instances (plain target; token plugin) and the real gateway
// binary in a private mount namespace with its own /etc/app.yml. Targets are interleaved within
// each round and the table holds medians over rounds. Nothing here asserts a timing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The 12-byte RFB version greeting; every send and comparison uses exactly 12 bytes, so the
// literal must keep that length.
constexpr const char* kVersion = "RFB 003.008\n";

// How long one throughput window lasts, after a short warm-up, and how many rounds there are.
double g_window = 1.0;
// Each round reruns rows 1-4 for every measured target and the table prints the median over
// rounds; --profile and --quick cut it to one.
int g_rounds = 3;

// Progress goes to stderr and is flushed at once, so it stays apart from the table printed on
// stdout at the end.
void note(const std::string& text) {
  std::fprintf(stderr, "[relay] %s\n", text.c_str());
  std::fflush(stderr);
}

// Seconds elapsed since t, as a fraction.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes the vector by value so sorting leaves the caller's samples alone; -1 on empty, which put
// drops and fmt prints as a dash. Example: {3, 1, 2, 4} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2
// = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank by rounding p·(n−1). Example: 200 samples at p = 0.99 gives 0.99·199 + 0.5 =
// 197.51, so index 197; the min keeps the index inside the vector, and an empty input gives -1
// like median.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// ---------------------------------------------------------------------------------------------
// Sockets

void setTimeouts(int fd, int seconds) {
  // Blocking sends and receives give up after this many seconds instead of hanging when a relay
  // stalls.
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listener on 127.0.0.1 at a port the kernel picks.
int listenLoopback(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps the listener out of the relays that spawn forks and execs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays zero, so bind picks a free port, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A deep backlog for the bursts of connects in the set-up and idle phases; the kernel may cap it
  // lower.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Handed back through the reference, in host byte order.
  port = ntohs(addr.sin_port);
  return fd;
}

// Binds a listener only to learn a free port, then closes it so a relay can bind that port itself.
std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(listenLoopback(port));
  return port;
}

// Returns -1 on failure without printing, so waitPort can poll with it.
int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY keeps small writes such as the 64-byte round trips from waiting on Nagle's
  // algorithm.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setTimeouts(fd, 10);
  return fd;
}

// Loops over partial sends until all n bytes are out; false on an error or a zero-byte send.
// MSG_NOSIGNAL makes a closed peer give an error rather than SIGPIPE.
bool writeAll(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Closes with a reset, so that thousands of short connections leave no TIME_WAIT behind.
void abortClose(int fd) {
  // Linger on with a zero timeout makes close send a reset and drop unsent data.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Polls every 20 ms with a real connect, closing it at once, and returns true on the first
// success.
bool waitPort(std::uint16_t port, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One masked binary frame (final) carrying payload, as a browser sends it.
void appendMaskedFrame(std::vector<std::uint8_t>& out, const std::uint8_t* payload, std::size_t n) {
  // A fixed masking key; the server undoes the mask with whatever key is in the header, so any
  // value works.
  static constexpr std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  // First byte: FIN set with opcode 2, a complete binary message.
  out.push_back(0x82);
  // Length field with the mask bit 0x80: up to 125 in seven bits, up to 65535 as 126 plus two
  // big-endian bytes, else 127 plus eight bytes. Example: 4096 gives 0xFE, 0x10, 0x00.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> (8 * i)));
  }
  out.insert(out.end(), key, key + 4);
  // Each payload byte is XORed with the key byte at its index modulo 4.
  for (std::size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ key[i % 4]);
}

// ---------------------------------------------------------------------------------------------
// Targets and the browser side

struct Target {
  // Key in the results maps and the table's column header; both websockify instances share this
  // name, so the token instance's set-up rate fills the websockify column.
  std::string name;
  std::uint16_t port = 0;
  // Whether Client does the HTTP upgrade and WebSocket framing for this target.
  bool ws = false;
  std::string path;   // the WebSocket request target
  pid_t pid = -1;     // the relay process (its children count too); -1: no relay
  bool single = true; // one process for all connections (VmRSS); else forked (sum of Pss)
};

// A blocking client: raw TCP, or a WebSocket whose server frames are unwrapped.
class Client {
 public:
  // rx_size bounds the largest chunk taken per read and any frame header or control frame need()
  // must hold whole; callers pick 1 MiB for streaming, 4096 for set-up and 256 for idle consoles.
  explicit Client(std::size_t rx_size = 64 * 1024) : rx_(rx_size) {}
  // Resets the connection unless release() has handed the descriptor away.
  ~Client() {
    if (fd_ >= 0) abortClose(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // For a WebSocket, sends the upgrade and reads until the blank line ending the response headers;
  // bytes read past it stay in rx_ as frame data for recv.
  bool open(const Target& t) {
    ws_ = t.ws;
    fd_ = connectLoopback(t.port);
    if (fd_ < 0) return false;
    if (!ws_) return true;
    // The fixed Sec-WebSocket-Key is sent as is; only the status code of the reply is checked,
    // never its accept header.
    std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Origin: http://127.0.0.1\r\n\r\n";
    if (!writeAll(fd_, req.data(), req.size())) return false;
    for (;;) {
      std::string_view have(reinterpret_cast<char*>(rx_.data()), rend_);
      auto end = have.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        // The first 13 bytes cover the status line's version and code, so only a 101 there counts
        // as success.
        if (have.substr(0, 13).find(" 101") == std::string_view::npos) return false;
        // Any bytes between here and rend_ already belong to the first server frame.
        rpos_ = end + 4;
        return true;
      }
      // Response headers that fill the whole buffer fail the open; with the 256-byte buffer of
      // idle consoles they must fit in 256 bytes.
      if (rend_ == rx_.size()) return false;
      ssize_t n = ::recv(fd_, rx_.data() + rend_, rx_.size() - rend_, 0);
      if (n <= 0) return false;
      rend_ += static_cast<std::size_t>(n);
    }
  }

  // Sends payload as one message (one masked frame on a WebSocket).
  bool send(const void* data, std::size_t n) {
    // Raw TCP has no framing, so the bytes go out unchanged.
    if (!ws_) return writeAll(fd_, data, n);
    std::vector<std::uint8_t> frame;
    appendMaskedFrame(frame, static_cast<const std::uint8_t*>(data), n);
    return writeAll(fd_, frame.data(), frame.size());
  }
  // Sends bytes that are already framed as the target expects.
  bool sendWire(const std::vector<std::uint8_t>& wire) { return writeAll(fd_, wire.data(), wire.size()); }

  // Up to max payload bytes into dst (nullptr: counted and dropped); 0 at the end or on failure.
  std::size_t recv(std::uint8_t* dst, std::size_t max) {
    // Raw TCP: with dst null the bytes land in rx_ as scratch and are only counted, up to the
    // buffer size rather than max.
    if (!ws_) {
      ssize_t n = ::recv(fd_, dst ? dst : rx_.data(), dst ? max : rx_.size(), 0);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Reads frame headers until a data frame with payload left; zero-length data frames leave
    // left_ at zero and loop to the next header.
    while (left_ == 0) {
      if (!need(2)) return 0;
      std::uint8_t b0 = rx_[rpos_], b1 = rx_[rpos_ + 1];
      // head is the header length: 2, plus 2 or 8 for an extended length, plus 4 when the mask bit
      // is set. Example: b1 = 0x7E gives len 126, head 4, and the length from the next two bytes.
      std::size_t len = b1 & 0x7f, head = 2;
      if (len == 126) head = 4;
      if (len == 127) head = 10;
      if (b1 & 0x80) head += 4;
      if (!need(head)) return 0;
      if (len == 126) len = (std::size_t(rx_[rpos_ + 2]) << 8) | rx_[rpos_ + 3];
      if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | rx_[rpos_ + 2 + i];
      }
      rpos_ += head;
      int opcode = b0 & 0x0f;
      // Opcode 8 closes the connection, reported as end of stream.
      if (opcode == 8) return 0;
      // Control frames are stepped over whole, so their payload must fit in the buffer or recv
      // reports the end.
      if (opcode >= 8) {  // ping or pong: skipped
        if (!need(len)) return 0;
        rpos_ += len;
        continue;
      }
      // left_ is the payload still owed by this frame; text and continuation frames count as data
      // too.
      left_ = len;
    }
    // Once buffered bytes run out, fill reads more. Example: 5000 payload bytes left, 1000
    // buffered, max 4096 returns 1000.
    if (rpos_ == rend_ && !fill()) return 0;
    std::size_t n = std::min({rend_ - rpos_, left_, max});
    if (dst) std::memcpy(dst, rx_.data() + rpos_, n);
    rpos_ += n;
    left_ -= n;
    return n;
  }

  // Collects exactly n payload bytes whatever the frame boundaries; false if the stream ends
  // first.
  bool recvExact(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      std::size_t got = recv(dst, n);
      if (got == 0) return false;
      dst += got;
      n -= got;
    }
    return true;
  }

  // The RFB opening as a client picking security type None; mode tells the backend what follows.
  bool rfbOpen(char mode) {
    // The server's greeting must match kVersion byte for byte before the same 12 bytes are echoed.
    std::uint8_t version[12];
    if (!recvExact(version, 12) || std::memcmp(version, kVersion, 12) != 0) return false;
    if (!send(kVersion, 12)) return false;
    std::uint8_t types[2];
    // Exactly one security type offered, and it must be None (1).
    if (!recvExact(types, 2) || types[0] != 1 || types[1] != 1) return false;
    // The mode byte is the thirteenth and last opening byte the backend reads; no security result
    // is awaited.
    return send(&mode, 1);
  }

  // Lets another thread shut the socket down to wake a reader or writer blocked on it.
  int fd() const { return fd_; }
  // Gives the descriptor to the caller, so the destructor leaves the connection open; openIdle
  // keeps consoles this way.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  // Rewinds to the buffer start when all buffered bytes are consumed, then does one receive.
  bool fill() {
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    ssize_t n = ::recv(fd_, rx_.data() + rend_, rx_.size() - rend_, 0);
    if (n <= 0) return false;
    rend_ += static_cast<std::size_t>(n);
    return true;
  }
  // Makes k bytes available in a row from rpos_, moving unread bytes to the front when fewer than
  // k slots remain after rpos_. Example: size 256, rpos_ 250, rend_ 252, k 10: two bytes move to
  // 0, then reads run until 10 are there.
  bool need(std::size_t k) {
    if (k > rx_.size()) return false;
    if (rx_.size() - rpos_ < k) {
      std::memmove(rx_.data(), rx_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    while (rend_ - rpos_ < k) {
      ssize_t n = ::recv(fd_, rx_.data() + rend_, rx_.size() - rend_, 0);
      if (n <= 0) return false;
      rend_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool ws_ = false;
  std::vector<std::uint8_t> rx_;
  // rpos_ to rend_ is the buffered, unread window; left_ is payload still owed by the current data
  // frame.
  std::size_t rpos_ = 0, rend_ = 0, left_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The VNC backend: RFB 3.8 opening with security type None, then the mode byte the client sends
// in place of a ClientInit: 'K' sink, 'S' source, 'E' echo, 'I' idle. The gateway's probe
// connection leaves after the types and is simply closed.

class Backend {
 public:
  // One epoll thread handles every connection's opening; a connection that picks any mode but idle
  // then moves to a thread of its own.
  Backend() {
    listener_ = listenLoopback(port_);
    ::fcntl(listener_, F_SETFL, O_NONBLOCK);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = listener_}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  // The loop checks stop_ at least every 100 ms epoll timeout, so the join returns soon after.
  ~Backend() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Bytes received in sink mode over all connections; browserToServer takes the difference across
  // its window.
  std::uint64_t sunk() const { return sunk_.load(); }
  // Idle connections open now; openIdle's caller waits until this reaches its count.
  int idle() const { return idle_.load(); }
  // Live worker threads; main waits for zero between measurements so one flow does not overlap the
  // next.
  int workers() const { return workers_.load(); }

 private:
  struct Conn {
    std::uint8_t got = 0;  // bytes of the opening read so far (12 version + 1 mode)
    bool idle = false;
  };

  // Lowers idle_ only for a connection that had reached idle mode, so the count tracks open idle
  // consoles.
  void drop(int fd) {
    auto it = conns_.find(fd);
    if (it != conns_.end() && it->second.idle) --idle_;
    conns_.erase(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  }

  // Accepts at most 256 connections per wakeup; since the listener is level-triggered, any left
  // over are reported on the next wait.
  void loop() {
    epoll_event events[256];
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          for (int k = 0; k < 256; ++k) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            ::send(c, kVersion, 12, MSG_NOSIGNAL);
            // Fresh state for the descriptor number, which may repeat a closed connection's.
            conns_[c] = Conn{};
            epoll_event ev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        readable(fd);
      }
    }
    for (auto& [fd, c] : conns_) ::close(fd);
  }

  // Reads only the bytes still missing from the 13-byte opening, so anything after the mode byte
  // stays in the socket for the worker; idle connections are read and discarded up to 16 bytes at
  // a time.
  void readable(int fd) {
    Conn& c = conns_[fd];
    std::uint8_t buf[16];
    // Example: 5 bytes read so far asks for 8 more.
    std::size_t want = c.idle ? sizeof buf : std::size_t(13 - c.got);
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) {
      // EAGAIN is a wakeup with nothing to read; a close or any other error drops the connection.
      if (n < 0 && errno == EAGAIN) return;
      drop(fd);
      return;
    }
    if (c.idle) return;
    std::uint8_t before = c.got;
    c.got = static_cast<std::uint8_t>(c.got + n);
    // The security types go out once, when the 12 version bytes are complete, even if the mode
    // byte came in the same read; the version bytes themselves are not checked.
    if (before < 12 && c.got >= 12) {
      const std::uint8_t types[2] = {1, 1};
      ::send(fd, types, 2, MSG_NOSIGNAL);
    }
    if (c.got < 13) return;
    // Because reads never pass byte 13, the last byte read is the mode byte.
    char mode = static_cast<char>(buf[n - 1]);
    if (mode == 'I') {
      c.idle = true;
      ++idle_;
      return;
    }
    // Leaves the epoll set and the map, turns blocking again (flags 0 clears O_NONBLOCK) with
    // 10-second timeouts for the worker's blocking calls.
    conns_.erase(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::fcntl(fd, F_SETFL, 0);
    setTimeouts(fd, 10);
    ++workers_;
    // The thread closes the descriptor and lowers workers_ when work returns.
    std::thread([this, fd, mode] {
      work(fd, mode);
      ::close(fd);
      --workers_;
    }).detach();
  }

  // Source sends 256 KiB of 0x5a until a send fails; sink counts what it reads; echo writes back
  // exactly what it read; any other mode only drains.
  void work(int fd, char mode) {
    std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
    for (;;) {
      if (mode == 'S') {
        if (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) return;
        continue;
      }
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (mode == 'K') sunk_ += static_cast<std::uint64_t>(n);
      if (mode == 'E' && !writeAll(fd, buf.data(), static_cast<std::size_t>(n))) return;
    }
  }

  int listener_ = -1, epoll_ = -1;
  std::uint16_t port_ = 0;
  std::unordered_map<int, Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sunk_{0};
  std::atomic<int> idle_{0}, workers_{0};
  std::thread thread_;
};

// The cloud API server: every request gets the backend's address.
class FakeApi {
 public:
  // The reply is built once and sent for every request; the port goes into the JSON as a string.
  explicit FakeApi(std::uint16_t vnc_port) {
    listener_ = listenLoopback(port_);
    std::string body = R"({"code":200,"message":"","data":{"address":"127.0.0.1","port":")" +
                       std::to_string(vnc_port) + "\"}}";
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Linux accept honours SO_RCVTIMEO on the listener, so each of the four threads wakes every
    // 200 ms and sees stop_.
    timeval tv{0, 200000};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~FakeApi() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  // Reads only until the end of the headers, never examines the request, and answers then closes;
  // one request per connection.
  void serve() {
    while (!stop_) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      setTimeouts(c, 5);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Only requests whose headers arrived whole are answered and counted.
      if (req.find("\r\n\r\n") != std::string::npos) {
        writeAll(c, reply_.data(), reply_.size());
        ++served_;
      }
      ::close(c);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// Processes

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  // argv is built before fork, so the child only opens, duplicates and execs; execv does not
  // search PATH, so args[0] must be a full path.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // stdin comes from /dev/null; stdout and stderr both go to the log file.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The whole file as a string; empty if it cannot be read.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [11] utime, [12] stime.
std::vector<std::string> statFields(pid_t pid) {
  // Splits after the last ')' because the command name may contain spaces and parentheses; the +2
  // skips ") ". Index 0 is field 3 of the file, so ppid is field 4, utime 14, stime 15.
  std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

// pid and all its descendants.
std::vector<pid_t> processTree(pid_t root) {
  // Scans every numeric /proc entry into a parent-to-child map, then walks breadth-first from
  // root; names that are not numbers give atoi 0 and are skipped, and processes gone in between
  // give no fields.
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto f = statFields(pid);
      if (f.size() > 1) children.emplace(std::atoi(f[1].c_str()), pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree{root};
  // The walk stops growing once 50,000 pids are listed.
  for (std::size_t i = 0; i < tree.size() && tree.size() < 50000; ++i) {
    auto [a, b] = children.equal_range(tree[i]);
    for (auto it = a; it != b; ++it) tree.push_back(it->second);
  }
  return tree;
}

// CPU seconds (user + system) of the relay and its children so far.
double cpuSeconds(pid_t root) {
  // Targets without a relay report 0; clock ticks become seconds through the system tick rate.
  if (root < 0) return 0;
  static const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double ticks = 0;
  for (pid_t p : processTree(root)) {
    auto f = statFields(p);
    if (f.size() > 12) ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
  }
  return ticks / hz;
}

// Memory of the relay in KiB: VmRSS of a single process, or the sum of Pss over a forking relay's
// processes (their VmRSS would count the pages they share once per process).
double memoryKiB(const Target& t) {
  // field parses the number that follows key and gives 0 when the key is absent.
  double kib = 0;
  auto field = [](const std::string& text, const std::string& key) {
    auto at = text.find(key);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
  };
  if (t.single) return field(readText("/proc/" + std::to_string(t.pid) + "/status"), "VmRSS:");
  for (pid_t p : processTree(t.pid)) {
    kib += field(readText("/proc/" + std::to_string(p) + "/smaps_rollup"), "Pss:");
  }
  return kib;
}

// SIGTERM goes to the tree deepest first, the root gets up to 3 s to exit, then anything left gets
// SIGKILL and the root is reaped.
void stopTree(pid_t root) {
  if (root <= 0) return;
  auto tree = processTree(root);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, SIGTERM);
  auto until = Clock::now() + 3s;
  int status = 0;
  while (::waitpid(root, &status, WNOHANG) == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  for (pid_t p : processTree(root)) ::kill(p, SIGKILL);
  ::kill(root, SIGKILL);
  ::waitpid(root, &status, 0);
}

// ---------------------------------------------------------------------------------------------
// Measurements

struct Flow {
  // -1 marks a value that was not measured; put skips it and the table shows a dash.
  double mbps = -1;
  double cpu_per_gb = -1;
};

// Server -> browser: the backend streams, the client drops what arrives.
Flow serverToBrowser(const Target& t) {
  // A 1 MiB buffer lets each receive take large chunks; the reader thread only counts bytes.
  Client c(1 << 20);
  if (!c.open(t) || !c.rfbOpen('S')) return {};
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::size_t n = c.recv(nullptr, 1 << 20);
      if (n == 0) break;
      got += n;
    }
  });
  // 200 ms warm-up before the window so connection start-up is not timed.
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  double cpu0 = cpuSeconds(t.pid);
  std::uint64_t b0 = got;
  std::this_thread::sleep_for(std::chrono::duration<double>(g_window));
  std::uint64_t b1 = got;
  double cpu1 = cpuSeconds(t.pid);
  double secs = since(t0);
  stop = true;
  ::shutdown(c.fd(), SHUT_RDWR);
  reader.join();
  Flow f;
  double bytes = static_cast<double>(b1 - b0);
  // Decimal units: 2.5e9 bytes in 1.0 s is 2500 MB/s, and 0.8 s of relay CPU over that is 0.8 /
  // 2.5 = 0.32 s/GB.
  f.mbps = bytes / 1e6 / secs;
  if (t.pid > 0 && bytes > 0) f.cpu_per_gb = (cpu1 - cpu0) / (bytes / 1e9);
  return f;
}

// Browser -> server: masked frames of frame_size payload bytes; the backend counts what arrives.
Flow browserToServer(const Target& t, Backend& backend, std::size_t frame_size) {
  // Bytes are counted where the backend receives them, so only payload after unframing is
  // measured.
  Client c;
  if (!c.open(t) || !c.rfbOpen('K')) return {};
  std::vector<std::uint8_t> payload(frame_size, 0x42), wire;
  // About 512 KiB per batch: 128 frames of 4096 bytes or 8 of 65536, and one frame for anything
  // larger.
  std::size_t frames = std::max<std::size_t>(1, (512 * 1024) / frame_size);
  for (std::size_t i = 0; i < frames; ++i) {
    // Masked frames for WebSocket targets; raw targets get the payloads back to back.
    if (t.ws) {
      appendMaskedFrame(wire, payload.data(), payload.size());
    } else {
      wire.insert(wire.end(), payload.begin(), payload.end());
    }
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop && c.sendWire(wire)) {
    }
  });
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  double cpu0 = cpuSeconds(t.pid);
  std::uint64_t b0 = backend.sunk();
  std::this_thread::sleep_for(std::chrono::duration<double>(g_window));
  std::uint64_t b1 = backend.sunk();
  double cpu1 = cpuSeconds(t.pid);
  double secs = since(t0);
  stop = true;
  ::shutdown(c.fd(), SHUT_RDWR);
  writer.join();
  Flow f;
  double bytes = static_cast<double>(b1 - b0);
  f.mbps = bytes / 1e6 / secs;
  if (t.pid > 0 && bytes > 0) f.cpu_per_gb = (cpu1 - cpu0) / (bytes / 1e9);
  return f;
}

// Round trips of 64-byte messages through the echo mode, in microseconds.
std::vector<double> roundTrips(const Target& t, int count, double limit_s) {
  // Samples in microseconds; empty if the console cannot be opened.
  std::vector<double> us;
  Client c;
  if (!c.open(t) || !c.rfbOpen('E')) return us;
  std::uint8_t msg[64], back[64];
  std::memset(msg, 'x', sizeof msg);
  auto start = Clock::now();
  // The first 100 round trips are warm-up and not kept; the loop stops after count more or when
  // limit_s passes.
  for (int i = 0; i < count + 100 && since(start) < limit_s; ++i) {
    auto t0 = Clock::now();
    if (!c.send(msg, sizeof msg) || !c.recvExact(back, sizeof back)) break;
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// Consoles opened per second: each until its first server byte arrives.
double setupRate(const Target& t, int count, double limit_s, int* failed) {
  // Four threads take turns from one counter; each try is a new console, which counts as set up
  // when its first byte, the start of the backend's greeting, arrives.
  std::atomic<int> next{0}, ok{0}, bad{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      while (next++ < count && since(start) < limit_s) {
        Client c(4096);
        std::uint8_t b;
        if (c.open(t) && c.recv(&b, 1) == 1) {
          ++ok;
        } else {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = since(start);
  *failed = bad;
  // Successes divided by the whole elapsed time, failures included.
  return ok / secs;
}

// Opens idle consoles until total are open (four at a time); their descriptors go into fds.
int openIdle(const Target& t, std::vector<int>& fds, int total, double limit_s) {
  // The mutex guards fds, which all four threads append to.
  std::mutex m;
  // Starting from fds.size() makes calls cumulative: with 1000 open and total 5000, 4000 more are
  // opened.
  std::atomic<int> next{static_cast<int>(fds.size())}, bad{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      // Stops at total, at the time limit, or after 50 failures.
      while (next++ < total && since(start) < limit_s && bad < 50) {
        Client c(256);
        if (c.open(t) && c.rfbOpen('I')) {
          std::lock_guard lock(m);
          fds.push_back(c.release());
        } else {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  return bad;
}

// Polls every 20 ms until done holds or the limit passes; a timeout is not reported.
void waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

// Negative values, the -1 of missing results, print as a dash.
std::string fmt(double v, int decimals = 0) {
  if (v < 0) return "—";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_max = 9000;
  bool with_gateway = true;
  bool profile = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--without-gateway") with_gateway = false;
    if (a == "--profile") {  // the gateway alone, rows 1-3 once; see RELAY_GATEWAY_WRAP
      profile = true;
      g_rounds = 1;
    }
    if (a == "--quick") {
      g_rounds = 1;
      g_window = 0.5;
      idle_max = 1000;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The soft descriptor limit is raised to the hard one; with the direct target, or a relay, each
  // idle console holds two descriptors in this process, a client one and a backend one.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  note("open files limit " + std::to_string(lim.rlim_cur));

  // mkdtemp fills in the template in place; the directory holds logs, the token file and the
  // copied /etc.
  char dir_template[] = "/tmp/relay-bench-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);

  // Built first, since the fake API's reply carries its port.
  Backend backend;
  FakeApi api(backend.port());

  // socat as a plain TCP relay.
  Target direct{"direct", backend.port(), false, "", -1, true};
  // socat forks a process per connection, so its memory is the sum of Pss over its tree.
  Target socat{"socat", freePort(), false, "", -1, false};
  socat.pid = spawn({"/usr/bin/socat",
                     "TCP-LISTEN:" + std::to_string(socat.port) + ",bind=127.0.0.1,reuseaddr,fork",
                     "TCP:127.0.0.1:" + std::to_string(backend.port())},
                    dir + "/socat.log");

  // websockify: a plain target, and a token plugin for the set-up row.
  Target wsfy{"websockify", freePort(), true, "/", -1, false};
  // The plain websockify instance, reached at request target "/".
  wsfy.pid = spawn({"/usr/bin/websockify", "127.0.0.1:" + std::to_string(wsfy.port),
                    "127.0.0.1:" + std::to_string(backend.port())},
                   dir + "/websockify.log");
  {
    // The token file maps the token console to the backend; this instance serves only the set-up
    // row.
    std::ofstream tokens(dir + "/tokens");
    tokens << "console: 127.0.0.1:" << backend.port() << "\n";
  }
  Target wsfy_token{"websockify", freePort(), true, "/?token=console", -1, false};
  wsfy_token.pid = spawn({"/usr/bin/websockify", "--token-plugin", "TokenFile", "--token-source",
                          dir + "/tokens", "127.0.0.1:" + std::to_string(wsfy_token.port)},
                         dir + "/websockify-token.log");

  // The gateway: its own /etc, with app.yml, mounted over /etc in a private namespace.
  Target gateway{"gateway", freePort(), true, "/ws?token=t0ps3cret&instanceId=inst-1", -1, true};
  std::string etc = dir + "/etc";
  // A copy of /etc without app.yml, so the gateway reads only the file written below.
  if (std::system(("cp -a /etc '" + etc + "' && rm -f '" + etc + "/app.yml'").c_str()) != 0) {
    note("cannot copy /etc");
    return 1;
  }
  {
    std::ofstream yml(etc + "/app.yml");
    // Port, log directory, error-level logging and the fake API as the API server.
    yml << "AppInfo:\n  Port: " << gateway.port << "\n  LogDir: " << dir
        << "/logs/\n  Level: error\n  LogRotateSize: 10\n  LogSaveDays: 7\n  ApiServer: 127.0.0.1:"
        << api.port() << "\n";
  }
  // The shell binds the copy over /etc inside the private mount namespace only, then execs the
  // wrapper, if RELAY_GATEWAY_WRAP is set, with the gateway binary; $0 and $1 are the copied /etc
  // and the binary.
  if (with_gateway) gateway.pid = spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                       "mount --bind \"$0\" /etc && exec $RELAY_GATEWAY_WRAP \"$1\"", etc, GW_BINARY},
                      dir + "/gateway.log");

  // Relays that were not started (pid -1) are skipped; any other that does not accept within 20 s
  // aborts the run and leaves the directory for inspection.
  for (const Target* t : {&socat, &wsfy, &wsfy_token, &gateway}) {
    if (t->pid < 0) continue;
    if (!waitPort(t->port, 20s)) {
      note(t->name + " did not start; see " + dir);
      return 1;
    }
  }
  note("gateway pid " + std::to_string(gateway.pid) + " (" +
       readText("/proc/" + std::to_string(gateway.pid) + "/comm").substr(0, 11) + ")");

  // targets are the table's columns; measured drops the gateway without it, or holds only the
  // gateway in profile mode.
  std::vector<Target*> targets{&direct, &socat, &wsfy, &gateway};
  std::vector<Target*> measured = targets;
  if (!with_gateway) measured.pop_back();
  if (profile) measured = {&gateway};
  // Rotates the order each round: with four targets, round 1 runs socat, websockify, gateway,
  // direct, so no target always goes first.
  auto order = [&](int round) {
    std::vector<Target*> o = measured;
    std::rotate(o.begin(), o.begin() + (round % o.size()), o.end());
    return o;
  };
  // Waits up to 10 s for the backend's worker threads of the last flow to end.
  auto waitWorkers = [&] { waitFor([&] { return backend.workers() == 0; }, 10s); };

  // Row key, then target name, then one value per round.
  std::map<std::string, std::map<std::string, std::vector<double>>> results;  // row -> target
  auto put = [&](const std::string& row, const Target& t, double v) {
    if (v >= 0) results[row][t.name].push_back(v);
  };

  // Wall-clock marks of each measurement, so that a trace of the wrapped gateway can be split.
  auto mark = [&](const std::string& what) {
    // Marks are printed only in profile mode.
    if (!profile) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    note("mark " + what + " " + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec / 1000));
  };

  // Rows 1-3, interleaved.
  for (int r = 0; r < g_rounds; ++r) {
    note("round " + std::to_string(r + 1) + " of " + std::to_string(g_rounds));
    for (Target* t : order(r)) {
      mark("s2b");
      auto f = serverToBrowser(*t);
      waitWorkers();
      put("s2b", *t, f.mbps);
      put("s2b_cpu", *t, f.cpu_per_gb);
      // Two frame sizes, stored as rows b2s4 and b2s64.
      for (std::size_t size : {std::size_t(4096), std::size_t(65536)}) {
        mark("b2s" + std::to_string(size));
        auto g = browserToServer(*t, backend, size);
        waitWorkers();
        std::string row = size == 4096 ? "b2s4" : "b2s64";
        put(row, *t, g.mbps);
        put(row + "_cpu", *t, g.cpu_per_gb);
      }
      mark("rtt");
      // 3000 kept samples after warm-up, capped at 3 s.
      auto rtt = roundTrips(*t, 3000, 3.0);
      mark("end " + std::to_string(rtt.size()) + " round trips");
      waitWorkers();
      // An empty sample list gives -1, which put drops.
      put("rtt50", *t, percentile(rtt, 0.5));
      put("rtt99", *t, percentile(rtt, 0.99));
    }
  }

  // Row 4: set-up rate; websockify with its token plugin.
  for (int r = 0; r < g_rounds && !profile; ++r) {
    for (Target* t : order(r)) {
      // The websockify column uses the token instance, so the set-up rate includes a token lookup.
      const Target& used = t == &wsfy ? wsfy_token : *t;
      int failed = 0;
      // 600 consoles at most, within 5 s.
      double rate = setupRate(used, 600, 5.0, &failed);
      if (failed) note(t->name + ": " + std::to_string(failed) + " set-ups failed");
      put("setup", *t, rate);
      // A short pause between targets so resets from the last one settle.
      std::this_thread::sleep_for(300ms);
    }
  }

  // Row 5: resident memory per idle console.
  std::map<std::string, std::map<int, double>> memory;
  // How many consoles were actually open at each level, for the table's note.
  std::map<std::string, std::map<int, int>> counts;
  for (Target* t : {&gateway, &socat, &wsfy}) {
    if (t->pid < 0 || profile) continue;
    // Waits until the relay has no child processes left from earlier rows, so the baseline reading
    // holds only the relay itself.
    waitFor([&] { return processTree(t->pid).size() == 1; }, 10s);
    std::this_thread::sleep_for(500ms);
    // Baseline before any idle console; per-console memory is the growth over it.
    double base = memoryKiB(*t);
    std::vector<int> fds;
    // The forking relays stop at 1,000 (a process per console scales linearly), and websockify,
    // which takes a fork of the interpreter per connection, is given a bounded time to get there.
    int top = t == &gateway ? idle_max : 1000;
    // websockify gets 25 s per level; the others 60 s.
    double limit = t == &wsfy ? 25.0 : 60.0;
    // Levels are cumulative and stop once past top: socat and websockify reach only 1000, the
    // gateway all three unless --quick.
    for (int level : {1000, 5000, 9000}) {
      if (level > top) break;
      auto start = Clock::now();
      int bad = openIdle(*t, fds, level, limit);
      // Waits until the backend sees every console in idle mode, then a second for memory to
      // settle.
      waitFor([&] { return backend.idle() >= static_cast<int>(fds.size()); }, 20s);
      std::this_thread::sleep_for(1s);
      double kib = memoryKiB(*t);
      note(t->name + ": " + std::to_string(fds.size()) + " idle consoles in " + fmt(since(start), 1) +
           " s (" + std::to_string(bad) + " failed), " + fmt(base) + " -> " + fmt(kib) + " KiB");
      if (!fds.empty()) {
        // Example: base 10,000 KiB and 46,000 KiB with 9000 consoles gives 4.0 KiB each.
        memory[t->name][level] = (kib - base) / static_cast<double>(fds.size());
        counts[t->name][level] = static_cast<int>(fds.size());
      }
    }
    // All consoles are reset, then the backend must drop to zero idle before the next relay.
    for (int fd : fds) abortClose(fd);
    waitFor([&] { return backend.idle() == 0; }, 20s);
  }
  note("fake API answered " + std::to_string(api.served()) + " requests");

  // The temporary directory, logs included, is removed before the table prints.
  for (Target* t : {&gateway, &wsfy_token, &wsfy, &socat}) stopTree(t->pid);
  std::system(("rm -rf '" + dir + "'").c_str());

  // The median over rounds for one cell, or a dash when the target has no value.
  auto cell = [&](const std::string& row, const Target& t, int decimals) {
    auto it = results[row].find(t.name);
    return it == results[row].end() ? std::string("—") : fmt(median(it->second), decimals);
  };
  std::printf("\n| measure (median of %d rounds) | direct | socat | websockify | gateway |\n", g_rounds);
  std::printf("|---|---:|---:|---:|---:|\n");
  struct Row {
    const char* key;
    const char* label;
    int decimals;
  };
  for (Row row : {Row{"s2b", "server→browser MB/s", 0}, Row{"s2b_cpu", "server→browser relay CPU s/GB", 2},
                  Row{"b2s4", "browser→server 4 KiB frames MB/s", 0},
                  Row{"b2s4_cpu", "browser→server 4 KiB relay CPU s/GB", 2},
                  Row{"b2s64", "browser→server 64 KiB frames MB/s", 0},
                  Row{"b2s64_cpu", "browser→server 64 KiB relay CPU s/GB", 2},
                  Row{"rtt50", "64 B round trip p50 µs", 0}, Row{"rtt99", "64 B round trip p99 µs", 0},
                  Row{"setup", "consoles set up per s", 0}}) {
    std::printf("| %s |", row.label);
    // Columns follow targets, matching the header: direct, socat, websockify, gateway.
    for (Target* t : targets) std::printf(" %s |", cell(row.key, *t, row.decimals).c_str());
    std::printf("\n");
  }
  for (int level : {1000, 5000, 9000}) {
    std::printf("| KiB per idle console at %d |", level);
    for (Target* t : targets) {
      auto it = memory[t->name].find(level);
      std::string text = it == memory[t->name].end() ? "—" : fmt(it->second, 1);
      // When fewer consoles were open than the level, the cell notes the actual count.
      if (it != memory[t->name].end() && counts[t->name][level] != level) {
        text += " (" + std::to_string(counts[t->name][level]) + " open)";
      }
      std::printf(" %s |", text.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
