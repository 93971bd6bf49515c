/*
 * Implements the raw WebSocket test client over a blocking TCP socket with send and receive
 * timeouts. open sends a hand-built upgrade request and checks the status line. sendFrame encodes
 * frames byte by byte, and readFrame decodes them through readExact, which drains buffered_ before
 * calling recv. readData joins data-frame payloads into one byte stream and keeps any surplus in
 * pending_data_ for the next call.
 */
#include "support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace gw::test {

WsClient::WsClient(std::uint16_t port, std::chrono::milliseconds io_limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit is split into seconds and microseconds, so 2500 ms gives 2 s and 500000 µs. It
  // bounds every send and recv, so a silent peer makes them fail instead of block.
  timeval tv{static_cast<time_t>(io_limit.count() / 1000),
             static_cast<suseconds_t>((io_limit.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Nagle is turned off so each small frame leaves at once.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to the gateway");
  }
}

WsClient::~WsClient() { close(); }

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string WsClient::upgradeRequest(std::string_view target, std::string_view extra_headers,
                                     std::string_view origin) {
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  // An empty origin leaves the Origin header out entirely.
  if (!origin.empty()) request += "Origin: " + std::string(origin) + "\r\n";
  // Extra header lines must already end in CRLF; the final CRLF closes the head.
  request += std::string(extra_headers) + "\r\n";
  return request;
}

bool WsClient::sendRaw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; partial
    // sends loop until every byte is out.
    long n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string WsClient::readHead() {
  std::string head;
  std::uint8_t byte;
  // Reads one byte at a time so nothing past the blank line is taken from the socket; on close or
  // timeout it returns the partial head.
  while (head.find("\r\n\r\n") == std::string::npos && readExact(&byte, 1)) {
    head.push_back(static_cast<char>(byte));
  }
  return head;
}

std::string WsClient::readToEnd() {
  std::string all(buffered_.begin(), buffered_.end());
  buffered_.clear();
  char chunk[4096];
  for (;;) {
    long n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

bool WsClient::open(std::string_view target, std::string_view extra_headers) {
  if (!sendRaw(upgradeRequest(target, extra_headers))) return false;
  return readHead().starts_with("HTTP/1.1 101 ");
}

bool WsClient::sendFrame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Lengths under 126 fit the 7-bit field; 300 bytes become marker 126 followed by 0x01 0x2C;
  // anything above 65535 uses marker 127 and eight big-endian bytes.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0)));
  }
  return sendRaw(frame);
}

bool WsClient::readExact(std::uint8_t* into, std::size_t n) {
  std::size_t have = 0;
  std::size_t from_buffer = std::min(n, buffered_.size());
  if (from_buffer > 0) std::memcpy(into, buffered_.data(), from_buffer);
  buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(from_buffer));
  have = from_buffer;
  while (have < n) {
    long got = ::recv(fd_, into + have, n - have, 0);
    // A close (0) or timeout (-1) mid-read fails the whole read.
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<WsFrame> WsClient::readFrame() {
  std::uint8_t head[2];
  if (!readExact(head, 2)) return std::nullopt;
  WsFrame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  frame.masked = (head[1] & 0x80) != 0;
  std::uint64_t length = head[1] & 0x7F;
  // 126 announces a 2-byte length and 127 an 8-byte one, both big-endian.
  if (length >= 126) {
    std::uint8_t ext[8];
    std::size_t size = length == 126 ? 2 : 8;
    if (!readExact(ext, size)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | ext[i];
  }
  std::uint8_t key[4] = {};
  if (frame.masked && !readExact(key, 4)) return std::nullopt;
  frame.payload.resize(length);
  if (!readExact(frame.payload.data(), length)) return std::nullopt;
  if (frame.masked) {
    for (std::size_t i = 0; i < length; ++i) frame.payload[i] ^= key[i % 4];
  }
  return frame;
}

std::optional<std::string> WsClient::readData(std::size_t n, std::vector<WsFrame>* frames) {
  // Bytes of a frame beyond what the last call wanted are the start of this one's.
  std::string data = std::move(pending_data_);
  pending_data_.clear();
  while (data.size() < n) {
    auto frame = readFrame();
    // Control frames (opcode 8 and up) end the read with nothing instead of being skipped.
    if (!frame || frame->opcode >= 8) return std::nullopt;
    data.append(frame->payload.begin(), frame->payload.end());
    if (frames != nullptr) frames->push_back(std::move(*frame));
  }
  // With n = 5 and frames of 3 and 4 bytes, data holds 7 bytes; the last 2 go to pending_data_ and
  // the first 5 are returned.
  pending_data_ = data.substr(n);
  data.resize(n);
  return data;
}

bool WsClient::waitClosed() {
  char chunk[4096];
  for (;;) {
    long n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    // A reset also counts as closed; a timeout or any other error means the server kept the
    // connection open.
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace gw::test
