#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace gw::test {

// The cloud API server's VNC lookup on 127.0.0.1: every request is answered with the VNC address
// 127.0.0.1:vnc_port.
class FakeVncApi {
 public:
  explicit FakeVncApi(std::uint16_t vnc_port);
  ~FakeVncApi();
  FakeVncApi(const FakeVncApi&) = delete;
  FakeVncApi& operator=(const FakeVncApi&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace gw::test
