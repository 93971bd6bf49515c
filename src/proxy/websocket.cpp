/*
 * Server side of the WebSocket protocol over a byte connection. Accept checks the upgrade request,
 * takes over the raw connection and writes either a 101 reply or a refusal; only an accepted
 * request yields a WebSocketConn. Reads go readSome → readHeader (header bytes gathered in
 * pending_ by fill) → readPayload for data frames or handleControl for close, ping and pong,
 * unmasking with a mask offset kept in frame_. Writes send each buffer as one final binary frame,
 * and every frame, pongs and closes included, goes through writeLocked so frames never interleave.
 * ended_ and close_sent_ record that each direction has finished.
 */
#include "proxy/websocket.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

namespace gw::proxy {
namespace net = boost::asio;
namespace beast_http = boost::beast::http;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto use_result = net::as_tuple(net::use_awaitable);

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;
// Control frames carry at most 125 payload bytes, so their length always fits the 7-bit field and
// their header is 2 bytes.
constexpr std::size_t kMaxControlPayload = 125;

// Clears the write flag and wakes waiting writers on every way out of a write.
class WriteGuard {
 public:
  // Setting the flag in the constructor and clearing it in the destructor covers every return
  // path, errors included.
  WriteGuard(bool& writing, net::steady_timer& done) : writing_(writing), done_(done) {
    writing_ = true;
  }
  ~WriteGuard() {
    writing_ = false;
    // write_done_ never expires, so the cancel is the signal that wakes every writer waiting in
    // writeLocked.
    done_.cancel();
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  bool& writing_;
  net::steady_timer& done_;
};

// Size of the header of an unmasked frame carrying length payload bytes.
std::size_t headerSize(std::size_t length) {
  // The length encoding decides the size: 100 gives 2 bytes, 300 gives 4 (16-bit length), 70000
  // gives 10 (64-bit length).
  if (length < 126) return 2;
  if (length <= 0xFFFF) return 4;
  return 10;
}

// Writes a final, unmasked frame header for opcode and length at out (headerSize(length) bytes).
void putHeader(std::uint8_t* out, std::uint8_t opcode, std::size_t length) {
  // 0x80 is the FIN bit; the mask bit in out[1] stays clear because server frames are not masked.
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
  } else if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
  } else {
    out[1] = 127;
    // The 64-bit length is written big-endian; for 70000 the bytes are 00 00 00 00 00 01 11 70.
    for (int i = 0; i < 8; ++i) {
      out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
    }
  }
}

// XORs data with the 4-byte mask, starting offset bytes into it; returns the next offset.
std::size_t unmask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& mask,
                   std::size_t offset) {
  std::size_t i = 0;
  std::uint8_t rotated[8];
  // The mask is rotated to the starting offset and repeated to 8 bytes so whole words can be
  // XORed; offset 1 gives m1 m2 m3 m0 m1 m2 m3 m0. Byte copies keep this independent of
  // endianness.
  for (int k = 0; k < 8; ++k) rotated[k] = mask[(offset + k) % 4];
  std::uint64_t word_mask;
  std::memcpy(&word_mask, rotated, 8);
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    word ^= word_mask;
    std::memcpy(data.data() + i, &word, 8);
  }
  // i is a multiple of 8 when the tail starts, so i % 8 picks the right byte of the rotated mask.
  for (; i < data.size(); ++i) data[i] ^= rotated[i % 8];
  // The offset for the next chunk of the same frame: starting at 1 with 10 bytes gives 3.
  return (offset + data.size()) % 4;
}

// One refused handshake: the bare reply.
std::string refusal(beast_http::status status, std::string_view extra_header,
                    std::string_view body) {
  // The reply is a status line, optional header lines, an empty line and the body; Accept closes
  // the connection right after writing it.
  std::string reply = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " " +
                      std::string(beast_http::obsolete_reason(status)) + "\r\n";
  reply.append(extra_header);
  reply.append("\r\n");
  reply.append(body);
  return reply;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool containsNoCase(std::string_view text, std::string_view word) {
  // Matches regardless of case, so "keep-alive, Upgrade" contains "upgrade".
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// An Origin is usable when it is an absolute URI or an absolute path.
bool usableOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  if (boost::urls::parse_uri(origin)) return true;
  return origin.front() == '/' && boost::urls::parse_origin_form(origin).has_value();
}

// The outcome of checking an opening request: a reply to refuse it with, or the subprotocol to
// echo.
struct Verdict {
  std::string refusal;
  std::string protocol;
};

// Checks run in a fixed order and the first failing one decides the refusal: method, upgrade
// headers, key, version, request URI, Origin, subprotocol.
Verdict check(const http::Request& request, bool secure) {
  if (request.method() != beast_http::verb::get) {
    return {refusal(beast_http::status::method_not_allowed, "", "bad method"), ""};
  }
  // Connection may list several tokens, so "upgrade" is searched for inside it, while Upgrade must
  // equal "websocket" apart from case.
  if (!boost::beast::iequals(request[beast_http::field::upgrade], "websocket") ||
      !containsNoCase(request[beast_http::field::connection], "upgrade")) {
    return {refusal(beast_http::status::bad_request, "", "not websocket protocol"), ""};
  }
  if (request[beast_http::field::sec_websocket_key].empty()) {
    return {refusal(beast_http::status::bad_request, "", "mismatch challenge/response"), ""};
  }
  if (request[beast_http::field::sec_websocket_version] != "13") {
    return {refusal(beast_http::status::bad_request, "Sec-WebSocket-Version: 13\r\n",
                    "missing or bad WebSocket Version"),
            ""};
  }
  // Scheme, Host and target are joined only to check that they form a valid URI; the result is not
  // kept.
  std::string location = std::string(secure ? "wss" : "ws") + "://" +
                         std::string(request[beast_http::field::host]) +
                         std::string(request.target());
  if (auto parsed = boost::urls::parse_uri(location); !parsed) {
    return {refusal(beast_http::status::bad_request, "", parsed.error().message()), ""};
  }
  auto origin = request.find(beast_http::field::origin);
  // A missing or unusable Origin is refused with 403 and an empty body.
  if (origin == request.end() || !usableOrigin(origin->value())) {
    return {refusal(beast_http::status::forbidden, "", ""), ""};
  }
  std::vector<std::string_view> protocols;
  std::string_view offered = trim(request[beast_http::field::sec_websocket_protocol]);
  // Splits the offered list at commas: "binary" gives one entry; "a, b" gives two; "a," gives "a"
  // and an empty entry.
  while (!offered.empty()) {
    auto comma = offered.find(',');
    protocols.push_back(trim(offered.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
    if (offered.empty()) protocols.emplace_back();
  }
  // More than one offered subprotocol is refused; exactly one is echoed back, and none means no
  // protocol header.
  if (protocols.size() > 1) return {refusal(beast_http::status::bad_request, "", ""), ""};
  return {"", protocols.empty() ? "" : std::string(protocols.front())};
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  // The accept value is the key with a fixed suffix, hashed with SHA-1 (20 bytes) and
  // base64-encoded to 28 characters, which fits the 64-byte buffer.
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

net::awaitable<std::shared_ptr<WebSocketConn>> Accept(http::Exchange& exchange) {
  const auto& request = exchange.request();
  auto verdict = check(request, exchange.secure());
  // The raw connection is taken over before the reply, so refusals as well as the 101 go straight
  // onto the stream.
  auto raw = exchange.takeOver();
  std::string reply = verdict.refusal;
  if (reply.empty()) {
    reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(request[beast_http::field::sec_websocket_key]) + "\r\n";
    if (!verdict.protocol.empty()) reply += "Sec-WebSocket-Protocol: " + verdict.protocol + "\r\n";
    reply += "\r\n";
  }
  auto written = co_await raw->write(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  // After a refusal, or a failed write, the connection is closed and null tells the caller there
  // is no WebSocket.
  if (!written || !verdict.refusal.empty()) {
    raw->close();
    co_return nullptr;
  }
  co_return std::make_shared<WebSocketConn>(co_await net::this_coro::executor, std::move(raw),
                                            request);
}

WebSocketConn::WebSocketConn(net::any_io_executor executor, ByteConnPtr raw, http::Request request)
    : executor_(executor),
      raw_(std::move(raw)),
      request_(std::move(request)),
      write_done_(executor, net::steady_timer::time_point::max()) {}

std::string WebSocketConn::origin() const {
  return std::string(request_[beast_http::field::origin]);
}

void WebSocketConn::close() {
  // ended_ makes later reads report end of stream without touching the closed connection.
  ended_ = true;
  raw_->close();
}

net::awaitable<Result<std::size_t>> WebSocketConn::readSome(std::span<std::uint8_t> into) {
  // An empty buffer returns 0 without consuming any frame.
  if (into.empty()) co_return 0;
  // Control frames and empty data frames leave in_data_frame_ false, so the loop reads headers
  // until a data frame has payload or the stream ends.
  while (!in_data_frame_) {
    if (ended_) co_return Fail(EndOfStream());
    auto header = co_await readHeader();
    if (!header) co_return Fail(header.error());
  }
  co_return co_await readPayload(into);
}

// Makes sure want bytes (at most one frame header) are pending, reading more from the network.
net::awaitable<Result<void>> WebSocketConn::fill(std::size_t want) {
  // Unconsumed bytes are moved to the front before reading more; want is at most 14 (2 + 8 + 4), a
  // full header.
  if (pending_end_ - pending_begin_ >= want) co_return Result<void>();
  std::memmove(pending_.data(), pending_.data() + pending_begin_, pending_end_ - pending_begin_);
  pending_end_ -= pending_begin_;
  pending_begin_ = 0;
  while (pending_end_ < want) {
    auto n = co_await raw_->readSome(std::span(pending_).subspan(pending_end_));
    if (!n) {
      // End of stream is remembered so the next readSome stops without reading again.
      if (n.error().kind() == kEndOfStream) ended_ = true;
      co_return Fail(n.error());
    }
    pending_end_ += *n;
  }
  co_return Result<void>();
}

net::awaitable<Result<void>> WebSocketConn::readHeader() {
  if (auto ok = co_await fill(2); !ok) co_return Fail(ok.error());
  const std::uint8_t b0 = pending_[pending_begin_];
  const std::uint8_t b1 = pending_[pending_begin_ + 1];
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t opcode = b0 & 0x0F;
  const bool masked = (b1 & 0x80) != 0;
  const std::uint8_t length7 = b1 & 0x7F;
  // Frames from a browser must be masked; nothing else may be guessed at either.
  if (!masked || (b0 & 0x70) != 0) co_return co_await protocolError();
  // 126 means a 2-byte length follows and 127 an 8-byte one; with 126 the header is 2 + 2 + 4 mask
  // bytes = 8.
  const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  const std::size_t size = 2 + extended + 4;
  if (auto ok = co_await fill(size); !ok) co_return Fail(ok.error());
  const std::uint8_t* h = pending_.data() + pending_begin_;
  std::uint64_t length = length7;
  if (extended > 0) {
    length = 0;
    // The extended length is big-endian; bytes 01 2C give 300.
    for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | h[2 + i];
  }
  std::array<std::uint8_t, 4> mask;
  std::memcpy(mask.data(), h + 2 + extended, 4);
  // Only the header is consumed; payload bytes read with it stay in pending_ for readPayload or
  // handleControl.
  pending_begin_ += size;

  switch (opcode) {
    case kOpContinuation:
    case kOpText:
    case kOpBinary:
      // Data: its payload is what the reader gets, whatever the message type.
      frame_ = FrameState{length, mask, 0};
      in_data_frame_ = length > 0;
      co_return Result<void>();
    case kOpClose:
    case kOpPing:
    case kOpPong:
      // Control frames must be final and at most 125 bytes; anything else closes with a protocol
      // error.
      if (!fin || length > kMaxControlPayload) co_return co_await protocolError();
      co_return co_await handleControl(opcode, static_cast<std::size_t>(length), mask);
    default:
      co_return co_await protocolError();
  }
}

net::awaitable<Result<std::size_t>> WebSocketConn::readPayload(std::span<std::uint8_t> into) {
  // A read returns at most the rest of the current frame, so bytes of the next header are never
  // unmasked as payload.
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), frame_.remaining));
  // Payload bytes read along with the header come first; then one read from the network for the
  // rest of the frame, which the browser has sent already (a short message arrives whole).
  std::size_t got = 0;
  if (pending_end_ > pending_begin_) {
    got = std::min(want, pending_end_ - pending_begin_);
    std::memcpy(into.data(), pending_.data() + pending_begin_, got);
    pending_begin_ += got;
  }
  if (got < want) {
    // At most one network read per call; a short count goes back to the caller, who calls again
    // for the rest of the frame.
    auto n = co_await raw_->readSome(into.subspan(got, want - got));
    if (!n) {
      if (n.error().kind() == kEndOfStream) ended_ = true;
      // Bytes already copied are still returned when the read fails; ended_ then makes the next
      // call report end of stream.
      if (got == 0) co_return Fail(n.error());
    } else {
      got += *n;
    }
  }
  // Only the bytes delivered are unmasked, and the offset carries into the next call: 6 bytes from
  // offset 0 leave offset 2.
  frame_.mask_offset = unmask(into.first(got), frame_.mask, frame_.mask_offset);
  frame_.remaining -= got;
  if (frame_.remaining == 0) in_data_frame_ = false;
  co_return got;
}

net::awaitable<Result<void>> WebSocketConn::handleControl(std::uint8_t opcode, std::size_t length,
                                                          std::array<std::uint8_t, 4> mask) {
  std::array<std::uint8_t, kMaxControlPayload> payload;
  // Part of the control payload may already be in pending_; that part is taken first, then the
  // rest is read straight into payload.
  std::size_t have = std::min(length, pending_end_ - pending_begin_);
  std::memcpy(payload.data(), pending_.data() + pending_begin_, have);
  pending_begin_ += have;
  while (have < length) {
    auto n = co_await raw_->readSome(std::span(payload).subspan(have, length - have));
    if (!n) {
      if (n.error().kind() == kEndOfStream) ended_ = true;
      co_return Fail(n.error());
    }
    have += *n;
  }
  auto body = std::span(payload).first(length);
  // The whole control payload is at hand, so unmasking starts at offset 0.
  unmask(body, mask, 0);
  switch (opcode) {
    case kOpPing:
      // Answered with the same payload; a browser gone by then shows on its next read.
      co_await sendControl(kOpPong, body);
      co_return Result<void>();
    case kOpClose:
      // The browser's side ends here; the answering close frame goes out when the peer closes.
      ended_ = true;
      co_return Fail(EndOfStream());
    default:
      co_return Result<void>();  // a pong
  }
}

net::awaitable<Result<void>> WebSocketConn::sendControl(std::uint8_t opcode,
                                                        std::span<const std::uint8_t> payload) {
  // The payload is at most 125 bytes, so the header is always 2 bytes.
  std::array<std::uint8_t, 2 + kMaxControlPayload> frame;
  putHeader(frame.data(), opcode, payload.size());
  std::memcpy(frame.data() + 2, payload.data(), payload.size());
  co_return co_await writeLocked(std::span(frame).first(2 + payload.size()));
}

net::awaitable<Result<void>> WebSocketConn::protocolError() {
  // close_sent_ is shared with closeWithStatus, so at most one close frame goes out.
  if (!close_sent_) {
    close_sent_ = true;
    // The close status goes big-endian in the first two payload bytes.
    const std::uint8_t status[2] = {kCloseProtocolError >> 8, kCloseProtocolError & 0xFF};
    co_await sendControl(kOpClose, status);
  }
  ended_ = true;
  co_return Fail(EndOfStream());
}

net::awaitable<Result<void>> WebSocketConn::writeLocked(std::span<const std::uint8_t> bytes) {
  while (writing_) co_await write_done_.async_wait(use_result);
  WriteGuard guard(writing_, write_done_);
  co_return co_await raw_->write(bytes);
}

net::awaitable<Result<void>> WebSocketConn::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return Result<void>();
  // The payload goes after kFrameHeadroom bytes so writeFrame can place the header right in front
  // and send header and payload in one write.
  std::vector<std::uint8_t> frame(kFrameHeadroom + bytes.size());
  std::memcpy(frame.data() + kFrameHeadroom, bytes.data(), bytes.size());
  co_return co_await writeFrame(frame, kFrameHeadroom);
}

net::awaitable<Result<void>> WebSocketConn::writeFrame(std::span<std::uint8_t> frame,
                                                       std::size_t headroom) {
  const std::size_t length = frame.size() - headroom;
  const std::size_t header = headerSize(length);
  // The header ends exactly where the payload starts: for 300 bytes the 4-byte header starts at
  // headroom - 4, so headroom must be at least the header size.
  putHeader(frame.data() + headroom - header, kOpBinary, length);
  co_return co_await writeLocked(frame.subspan(headroom - header));
}

net::awaitable<void> WebSocketConn::closeWithStatus(std::uint16_t status) {
  if (!close_sent_) {
    close_sent_ = true;
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(status >> 8),
                                     static_cast<std::uint8_t>(status & 0xFF)};
    // The close frame gets one second; whether it is sent or the timer wins, close() then runs.
    net::steady_timer limit(executor_, std::chrono::seconds(1));
    co_await (sendControl(kOpClose, payload) || limit.async_wait(net::use_awaitable));
  }
  close();
}

}  // namespace gw::proxy
