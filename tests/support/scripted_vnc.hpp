#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gw::test {

using Bytes = std::vector<std::uint8_t>;

// "RFB 00M.00m\n".
Bytes rfbVersion(int major, int minor);
Bytes bytesOf(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);

// Key pair and trust for the TLS part of a scripted server.
struct ServerTls {
  std::string cert;
  std::string key;
  std::string ca;  // CA file for client certificates; empty: none asked for
  bool requireClientCert = false;
};

// One step of a scripted VNC server connection.
struct Step {
  enum class Kind { kSend, kExpect, kExpectClose, kHangUp, kStartTls, kPause, kHold };
  Kind kind;
  Bytes bytes;
  std::chrono::milliseconds pause{0};
};

Step send(Bytes bytes);
// Reads exactly bytes.size() bytes and records a mismatch when they differ.
Step expect(Bytes bytes);
// Reads until the client closes; bytes arriving first are a mismatch.
Step expectClose();
// Closes the connection now.
Step hangUp();
// Becomes a TLS server on the same connection (with ScriptedVncServer's ServerTls).
Step startTls();
Step pause(std::chrono::milliseconds ms);
// Keeps the connection open, reading and keeping whatever arrives, until the client closes.
Step hold();

// A VNC server on 127.0.0.1 that plays one script per accepted connection, in the order the
// connections come, each on a thread of its own. Every read is bounded, so a client that stalls
// fails the script instead of hanging.
class ScriptedVncServer {
 public:
  explicit ScriptedVncServer(std::vector<std::vector<Step>> connections, ServerTls tls = {});
  ~ScriptedVncServer();
  ScriptedVncServer(const ScriptedVncServer&) = delete;
  ScriptedVncServer& operator=(const ScriptedVncServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for every script to end; returns the mismatches found, empty when all went as
  // scripted.
  std::string finish(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Bytes read by kHold steps, in order.
  Bytes held();
  // Connections accepted so far.
  int accepted();

 private:
  void run();
  void play(std::size_t index, int fd);
  void problem(std::size_t conn, std::size_t step, const std::string& text);

  std::vector<std::vector<Step>> connections_;
  ServerTls tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string problems_;
  Bytes held_;
  int accepted_ = 0;
  bool done_ = false;
};

}  // namespace gw::test
