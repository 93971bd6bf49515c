/*
 * Serves a fake VNC lookup API on a loopback port. The single HTTP reply is built once, with the
 * VNC port as a JSON string and Connection: close. A background thread polls the listener every
 * 100 ms, reads each request only up to the end of its headers, sends the fixed reply and closes
 * the connection. The 100 ms poll lets the destructor stop the thread soon after it sets stop_.
 */
#include "support/fake_vnc_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace gw::test {

FakeVncApi::FakeVncApi(std::uint16_t vnc_port) {
  std::string body = R"({"code":200,"message":"","data":{"address":"127.0.0.1","port":")" +
                     std::to_string(vnc_port) + "\"}}";
  reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake API server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // A poll timeout returns 0, and the loop goes back to check stop_.
      if (::poll(&p, 1, 100) != 1) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Bounds each recv at 5 s, so a client that never finishes its headers cannot stall the loop
      // for longer than that.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char chunk[2048];
      // Stops at the blank line after the headers; any request body is never read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        long n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
}

FakeVncApi::~FakeVncApi() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

}  // namespace gw::test
