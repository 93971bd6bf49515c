/*
 * Starts real VNC server processes for tests. Static factories build an argument list for Xvnc or
 * a guest-less QEMU, and the private constructor forks and execs it with stdin, stdout and stderr
 * on /dev/null. waitListening polls until the port accepts connections or the child exits. The
 * destructor sends SIGTERM, escalates to SIGKILL and reaps the child. A move hands over the PID,
 * so the moved-from object signals nothing.
 */
#include "support/vnc_servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/gateway_process.hpp"

namespace gw::test {
namespace {

// Removes an X lock file whose owner is gone, so that a display can be started again.
void clearStaleXLock(int display) {
  std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
  std::ifstream in(lock);
  pid_t owner = 0;
  // Signal 0 only probes whether the PID exists; a lock whose PID is gone is removed together with
  // its socket file.
  if (in >> owner && owner > 0 && ::kill(owner, 0) != 0) {
    ::unlink(lock.c_str());
    ::unlink(("/tmp/.X11-unix/X" + std::to_string(display)).c_str());
  }
}

}  // namespace

VncServerProcess VncServerProcess::Xvnc(std::uint16_t port, const std::string& security_types,
                                        const std::string& desktop, const std::string& cert,
                                        const std::string& key) {
  // The display number follows the port so parallel tests on other ports never share one.
  int display = 100 + port % 400;
  clearStaleXLock(display);
  std::vector<std::string> argv = {"/usr/bin/Xvnc", ":" + std::to_string(display),
                                   "-rfbport",      std::to_string(port),
                                   "-interface",    "127.0.0.1",
                                   "-nolisten",     "tcp",
                                   "-geometry",     "800x600",
                                   "-depth",        "24",
                                   "-retro",        "-UseBlacklist=0",
                                   "-AlwaysShared", "-desktop",
                                   desktop,         "-SecurityTypes",
                                   security_types};
  // TLS options are added only when a certificate path is given.
  if (!cert.empty()) {
    argv.insert(argv.end(), {"-X509Cert", cert, "-X509Key", key});
  }
  return VncServerProcess(std::move(argv), port, "");
}

VncServerProcess VncServerProcess::QemuTls(std::uint16_t port, const std::string& pki_dir) {
  // The -vnc option takes a display number rather than a port, so port 5905 becomes display 5.
  std::vector<std::string> argv = {
      "/usr/bin/qemu-system-x86_64",
      "-nodefaults",
      "-machine",
      "none",
      "-display",
      "none",
      "-monitor",
      "none",
      "-serial",
      "none",
      "-object",
      "tls-creds-x509,id=vnctls0,dir=" + pki_dir + ",endpoint=server,verify-peer=on",
      "-vnc",
      "127.0.0.1:" + std::to_string(port - 5900) + ",tls-creds=vnctls0"};
  return VncServerProcess(std::move(argv), port, "");
}

VncServerProcess::VncServerProcess(std::vector<std::string> argv, std::uint16_t port,
                                   std::string lock_file)
    : port_(port), lock_file_(std::move(lock_file)) {
  std::vector<char*> args;
  // args points into argv's strings, which stay alive as this constructor's parameter until execv.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server goes with the test even when the test dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If execv fails, the child exits with 127 rather than running on as a copy of the test, and
    // waitListening then sees it gone.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

VncServerProcess::VncServerProcess(VncServerProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), lock_file_(std::move(other.lock_file_)) {
  other.pid_ = -1;
}

VncServerProcess::~VncServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM lets Xvnc remove its lock file; a server that ignores it is killed after 10 s.
  for (int i = 0; i < 1000; ++i) {
    // 1000 rounds of 10 ms make up those 10 s.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool VncServerProcess::waitListening() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is already reaped here, so clearing pid_ keeps the destructor from signalling a
      // PID that may have been reused.
      pid_ = -1;
      return false;
    }
    if (PortOpen(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace gw::test
