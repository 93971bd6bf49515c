// noVNC in headless Chromium, through the real binary's /ws, to real VNC servers: the screen the
// user would see must be drawn. The browser side is novnc_check.mjs (run with node); see
// tests/e2e/setup for its packages.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_identity.hpp"
#include "support/gateway_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/vnc_servers.hpp"

namespace gw::test {
namespace {

const std::filesystem::path kE2eDir = std::filesystem::path(GW_SOURCE_DIR) / "tests/e2e";

// A command in its own process group, output to a file; the whole group is killed when the
// object goes, so a browser left behind by a failed driver goes too.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDONLY);
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or nothing when it still runs at the deadline.
  std::optional<int> wait(std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!status_ && pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class NoVnc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kE2eDir / "node_modules/@novnc/novnc/core/rfb.js") &&
                std::filesystem::exists(kE2eDir / "node_modules/playwright-core"))
        << "noVNC and playwright-core are missing: run tests/e2e/setup";
  }

  // The cloud API server names the VNC server for instance i-1; then the gateway starts, with
  // the test CA's client certificate for servers that want TLS.
  void startGateway() {
    api_.script("GET", "/instances/i-1/vnc",
                {CannedReply::Json(200, R"({"code":200,"message":"","data":{"address":)"
                                        R"("127.0.0.1","port":")" +
                                            std::to_string(vnc_port_) + R"("}})")});
    gateway_.emplace("AppInfo:\n  Port: " + std::to_string(port_) + "\n" +
                     LogSettings(dir_ / "log/") + "  ApiServer: 127.0.0.1:" +
                     std::to_string(api_.port()) + "\n  TLSCert: " + pki_.clientCert() +
                     "\n  TLSKey: " + pki_.clientKey() + "\n  TLSCaCerts: " + pki_.caCert() +
                     "\n");
    gateway_->start();
    ASSERT_TRUE(gateway_->waitListening(port_)) << gateway_->out() << gateway_->err();
  }

  // Runs the browser against the gateway's /ws; true when noVNC connected to the named desktop
  // and drew a screen of that size. The screenshot is left in the test's directory.
  bool browserShowsScreen(const std::string& name, int width, int height) {
    std::string ws = "ws://127.0.0.1:" + std::to_string(port_) + "/ws?token=tok-e2e&instanceId=i-1";
    Child node({"node", (kE2eDir / "novnc_check.mjs").string(), "--ws", ws, "--name", name,
                "--width", std::to_string(width), "--height", std::to_string(height), "--out",
                dir_.path().string()},
               dir_ / "browser.log");
    // The driver bounds each of its own waits at 60 s.
    auto status = node.wait(std::chrono::seconds(240));
    browser_log_ = ReadFile(dir_ / "browser.log");
    // GW_E2E_SCREENSHOTS=DIR keeps the screenshots, one per test, to look at.
    if (const char* keep = std::getenv("GW_E2E_SCREENSHOTS");
        keep && std::filesystem::exists(dir_ / "screen.png")) {
      std::filesystem::create_directories(keep);
      std::filesystem::copy_file(
          dir_ / "screen.png",
          std::filesystem::path(keep) /
              (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               ".png"),
          std::filesystem::copy_options::overwrite_existing);
    }
    return status == 0 && std::filesystem::exists(dir_ / "screen.png");
  }

  // The API server was asked once, with the browser's token.
  void expectOneApiLookup() {
    auto lookups = api_.requests("GET", "/instances/i-1/vnc");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].header("X-Auth-Token"), "tok-e2e");
  }

  std::string diagnostics() const {
    return "browser:\n" + browser_log_ + "\ngateway:\n" + (gateway_ ? gateway_->out() : "");
  }

  TempDir dir_;
  TestPki pki_ = MakeTestPki(dir_.path() / "pki");
  FakeIdentity api_;
  std::uint16_t vnc_port_ = FreePort();
  std::uint16_t port_ = FreePort();
  std::optional<GatewayProcess> gateway_;
  std::string browser_log_;
};

TEST_F(NoVnc, DrawsXvncScreenWithSecurityNone) {
  auto xvnc = VncServerProcess::Xvnc(vnc_port_, "None", "xvnc-e2e");
  ASSERT_TRUE(xvnc.waitListening());
  startGateway();
  EXPECT_TRUE(browserShowsScreen("xvnc-e2e", 800, 600)) << diagnostics();
  expectOneApiLookup();
}

// QEMU offers only VeNCrypt X509None, which no browser speaks, and checks the client
// certificate: the gateway does that part, noVNC sees security type None.
TEST_F(NoVnc, DrawsQemuScreenBehindX509Tls) {
  auto qemu = VncServerProcess::QemuTls(vnc_port_, (dir_.path() / "pki").string());
  ASSERT_TRUE(qemu.waitListening());
  startGateway();
  EXPECT_TRUE(browserShowsScreen("QEMU", 640, 480)) << diagnostics();
  expectOneApiLookup();
}

}  // namespace
}  // namespace gw::test
