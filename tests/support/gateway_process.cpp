/*
 * Starts the gateway binary as a child process and watches it from the test. start() copies /etc
 * into the test's directory, writes or leaves out app.yml, and forks. The child sends its output
 * to files and execs unshare, which bind-mounts the copy over /etc and then execs GW_BINARY. The
 * wait methods poll the stdout file and waitpid with WNOHANG. The first reaped status goes into
 * status_, which also keeps kill() and the destructor from signalling or reaping twice. Free
 * helpers probe loopback ports and exchange raw bytes with them.
 */
#include "support/gateway_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <openssl/ssl.h>

namespace gw::test {
namespace {

using Clock = std::chrono::steady_clock;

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
  return fd;
}

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

GatewayProcess::GatewayProcess(std::optional<std::string> yaml) : yaml_(std::move(yaml)) {}

GatewayProcess::~GatewayProcess() { kill(); }

// The copied app.yml is removed first, so without yaml the process really finds no such file.
void GatewayProcess::start() {
  // A private copy of /etc holds this process's app.yml; it is mounted over /etc inside the
  // process's own mount namespace only.
  std::string etc = dir_ / "etc";
  std::string copy = "cp -a /etc '" + etc + "'";
  if (std::system(copy.c_str()) != 0) throw std::runtime_error("cannot copy /etc");
  std::filesystem::remove(etc + "/app.yml");
  if (yaml_) dir_.write("etc/app.yml", *yaml_);
  std::string out = dir_ / "stdout.txt";
  std::string err = dir_ / "stderr.txt";

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind \"$0\" /etc && exec \"$1\"", etc.c_str(), GW_BINARY,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// Output is checked before the exit status, so text written just before the process exits still
// counts. After reaping, the output is checked once more.
bool GatewayProcess::waitForStdout(std::string_view text, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    if (status_ || Clock::now() > until) return false;
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Exit code, or 128 plus the signal number: a SIGKILL gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return out().find(text) != std::string::npos;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// until is fixed before the stdout wait, so the port polling only gets the time that is left. The
// 10 ms waitExit between probes both paces the loop and notices an early exit.
bool GatewayProcess::waitListening(std::uint16_t port, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  if (!waitForStdout("harlune vnc proxy start success", deadline)) return false;
  while (Clock::now() < until) {
    if (PortOpen(port)) return true;
    if (waitExit(std::chrono::milliseconds(10))) return false;
  }
  return false;
}

// Returns a status already known at once. With no child (pid_ -1), it returns nothing right away.
std::optional<int> GatewayProcess::waitExit(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (!status_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Records 137 without reading the reaped status, matching what waitExit reports for a SIGKILL.
void GatewayProcess::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
  }
}

std::string GatewayProcess::out() const { return ReadFile(dir_.path() / "stdout.txt"); }

std::string GatewayProcess::err() const { return ReadFile(dir_.path() / "stderr.txt"); }

// Binding to port 0 makes the kernel choose the port. Errors are not checked.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortOpen(std::uint16_t port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Plain mode sends the request in one send() and reads until close, error or time-out. TLS mode
// skips certificate checks, and if the handshake fails it returns an empty string.
std::string RawExchange(std::uint16_t port, std::string_view request, bool tls,
                        std::chrono::milliseconds deadline) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  // SO_RCVTIMEO bounds each single read, so a server that keeps sending slowly can keep this going
  // past the deadline.
  setReceiveTimeout(fd, deadline);
  std::string reply;
  char chunk[4096];
  if (!tls) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1) {
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    for (;;) {
      int n = SSL_read(ssl.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// LogSettings("/tmp/l") gives "  LogDir: /tmp/l\n  Level: debug\n  LogRotateSize: 10\n
// LogSaveDays: 7\n". The two-space indent places these lines under a parent key.
std::string LogSettings(const std::string& log_dir, std::string_view level, int rotate_size) {
  return "  LogDir: " + log_dir + "\n  Level: " + std::string(level) +
         "\n  LogRotateSize: " + std::to_string(rotate_size) + "\n  LogSaveDays: 7\n";
}

}  // namespace gw::test
