#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw::test {

// One WebSocket frame as read from the wire.
struct WsFrame {
  bool fin = true;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::vector<std::uint8_t> payload;
};

// A raw, blocking WebSocket client on 127.0.0.1 that writes exactly the bytes a test asks for.
// Every read is bounded by a deadline.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port,
                    std::chrono::milliseconds io_limit = std::chrono::seconds(10));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The opening request for target with Origin, key and version 13, plus extra header lines.
  static std::string upgradeRequest(std::string_view target, std::string_view extra_headers = "",
                                    std::string_view origin = "http://127.0.0.1");
  // Sends raw bytes.
  bool sendRaw(std::string_view bytes);
  // Reads the response head (through the empty line); the body follows in readToEnd().
  std::string readHead();
  // Reads until the server closes or the deadline passes.
  std::string readToEnd();
  // Sends the opening request and checks for 101; false on anything else.
  bool open(std::string_view target = "/ws", std::string_view extra_headers = "");

  // Sends one frame; masked with a fixed key unless masked is false.
  bool sendFrame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                 bool fin = true);
  bool sendBinary(std::string_view payload) { return sendFrame(2, payload); }
  // The next frame, or nothing when the connection ends or the deadline passes.
  std::optional<WsFrame> readFrame();
  // Reads data frames until n payload bytes have arrived and returns those n; the rest of the
  // last frame's payload is kept for the next call. The frames read are kept in frames.
  std::optional<std::string> readData(std::size_t n, std::vector<WsFrame>* frames = nullptr);
  // True when the server closes the TCP connection (after any frames) within the deadline.
  bool waitClosed();
  void close();

 private:
  bool readExact(std::uint8_t* into, std::size_t n);

  int fd_ = -1;
  std::vector<std::uint8_t> buffered_;
  std::string pending_data_;
};

}  // namespace gw::test
