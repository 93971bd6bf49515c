#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gw::test {

// A real VNC server process on 127.0.0.1 (TigerVNC Xvnc or QEMU's built-in server), started by
// the test and stopped with SIGTERM by its PID when the object goes.
class VncServerProcess {
 public:
  // Xvnc on port with the given -SecurityTypes; cert and key for the TLS types.
  static VncServerProcess Xvnc(std::uint16_t port, const std::string& security_types,
                               const std::string& desktop, const std::string& cert = "",
                               const std::string& key = "");
  // QEMU with no guest, its VNC server on port using x509 TLS from pki_dir with verify-peer=on.
  static VncServerProcess QemuTls(std::uint16_t port, const std::string& pki_dir);

  VncServerProcess(VncServerProcess&& other) noexcept;
  ~VncServerProcess();
  VncServerProcess& operator=(VncServerProcess&&) = delete;

  // Waits until the port accepts connections (at most 20 s); false when the process died.
  bool waitListening();

 private:
  VncServerProcess(std::vector<std::string> argv, std::uint16_t port, std::string lock_file);
  pid_t pid_ = -1;
  std::uint16_t port_;
  std::string lock_file_;
};

}  // namespace gw::test
