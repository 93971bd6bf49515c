#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace gw::test {

// The real gateway binary, run as root in a private mount namespace whose /etc is a copy of the
// machine's with the test's own app.yml in it, so tests never touch the machine's /etc and can
// run side by side. Standard output and standard error go to files in the test's directory.
class GatewayProcess {
 public:
  // yaml: the content of /etc/app.yml for this process; nothing: no such file.
  explicit GatewayProcess(std::optional<std::string> yaml);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  void start();
  // Waits until standard output holds text; false at the deadline or when the process ended.
  bool waitForStdout(std::string_view text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Waits for the start-up line and for the port to accept connections.
  bool waitListening(std::uint16_t port,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // The exit status once the process has ended by itself, or nothing at the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void kill();

  std::string out() const;
  std::string err() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<std::string> yaml_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(std::uint16_t port);

// Sends raw bytes to 127.0.0.1:port (over TLS when tls is set, trusting any certificate) and
// returns everything the server sends until it closes or the deadline passes.
std::string RawExchange(std::uint16_t port, std::string_view request, bool tls = false,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The log config lines every test config needs, for a log directory.
std::string LogSettings(const std::string& log_dir, std::string_view level = "debug",
                        int rotate_size = 10);

}  // namespace gw::test
