// The real binary's /ws relay against real VNC servers: TigerVNC Xvnc and QEMU with x509 TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_vnc_api.hpp"
#include "support/gateway_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/vnc_servers.hpp"
#include "support/ws_client.hpp"

namespace gw::test {
namespace {

using ::testing::HasSubstr;

// The /ws request of a browser that brings its token.
constexpr std::string_view kTarget = "/ws?token=t0ps3cret&instanceId=inst-1";

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) |
         (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// What a browser learns from the RFB opening through the gateway.
struct Opening {
  std::string version;
  std::string types;  // count byte and types
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
};

// Speaks RFB 3.8 with security type None over the WebSocket up to ServerInit.
std::optional<Opening> openRfb(WsClient& ws) {
  Opening o;
  auto version = ws.readData(12);
  if (!version) return std::nullopt;
  o.version = *version;
  if (!ws.sendBinary(o.version)) return std::nullopt;
  auto count = ws.readData(1);
  if (!count) return std::nullopt;
  auto types = ws.readData(std::uint8_t((*count)[0]));
  if (!types) return std::nullopt;
  o.types = *count + *types;
  if (!ws.sendBinary(std::string(1, '\x01'))) return std::nullopt;
  auto result = ws.readData(4);
  if (!result || *result != std::string(4, '\0')) {
    ADD_FAILURE() << "SecurityResult: " << (result ? "not 0" : "none");
    return std::nullopt;
  }
  if (!ws.sendBinary(std::string(1, '\x01'))) return std::nullopt;  // ClientInit, shared
  auto init = ws.readData(24);
  if (!init) {
    ADD_FAILURE() << "no ServerInit";
    return std::nullopt;
  }
  o.width = (std::uint8_t((*init)[0]) << 8) | std::uint8_t((*init)[1]);
  o.height = (std::uint8_t((*init)[2]) << 8) | std::uint8_t((*init)[3]);
  auto name = ws.readData(be32(*init, 20));
  if (!name) return std::nullopt;
  o.name = *name;
  return o;
}

class VncRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = new TestPki(MakeTestPki(pki_dir_->path()));
    other_ = new TestPki(MakeTestPki(pki_dir_->path() / "other", "vnc-other-ca"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete pki_;
    delete pki_dir_;
  }

  // Starts the gateway with the given client key pair (the CA bundle is always the test CA's).
  void startGateway(const TestPki& client) {
    std::string yaml = "AppInfo:\n  Port: " + std::to_string(port_) + "\n" +
                       LogSettings(logs_ / "svc/") + "  ApiServer: " + api_.address() +
                       "\n  TLSCert: " + client.clientCert() + "\n  TLSKey: " + client.clientKey() +
                       "\n  TLSCaCerts: " + pki_->caCert() + "\n";
    gateway_.emplace(yaml);
    gateway_->start();
    ASSERT_TRUE(gateway_->waitListening(port_)) << gateway_->out() << gateway_->err();
  }

  static TempDir* pki_dir_;
  static TestPki* pki_;
  static TestPki* other_;
  std::uint16_t vnc_port_ = FreePort();
  FakeVncApi api_{vnc_port_};
  TempDir logs_;
  std::uint16_t port_ = FreePort();
  std::optional<GatewayProcess> gateway_;
};

TempDir* VncRelay::pki_dir_ = nullptr;
TestPki* VncRelay::pki_ = nullptr;
TestPki* VncRelay::other_ = nullptr;

TEST_F(VncRelay, PassesXvncWithNoneThroughUntouched) {
  auto xvnc = VncServerProcess::Xvnc(vnc_port_, "None", "xvnc-none");
  ASSERT_TRUE(xvnc.waitListening());
  startGateway(*pki_);
  WsClient ws(port_);
  ASSERT_TRUE(ws.open(kTarget));
  auto opening = openRfb(ws);
  ASSERT_TRUE(opening) << gateway_->out() << gateway_->err();
  EXPECT_EQ(opening->version, "RFB 003.008\n");
  EXPECT_EQ(opening->types, std::string("\x01\x01", 2));
  EXPECT_EQ(opening->name, "xvnc-none");
  // Nothing of the server's was proxied: no VeNCrypt step was logged.
  EXPECT_THAT(gateway_->out(), Not(HasSubstr("VeNCrypt")));
  EXPECT_THAT(gateway_->out(), Not(HasSubstr("t0ps3cret")));
}

TEST_F(VncRelay, ProxiesXvncVencryptX509None) {
  auto xvnc = VncServerProcess::Xvnc(vnc_port_, "X509None", "xvnc-tls", pki_->serverCert(),
                                     pki_->serverKey());
  ASSERT_TRUE(xvnc.waitListening());
  startGateway(*pki_);
  WsClient ws(port_);
  ASSERT_TRUE(ws.open(kTarget));
  auto opening = openRfb(ws);
  ASSERT_TRUE(opening) << gateway_->out() << gateway_->err();
  EXPECT_EQ(opening->version, "RFB 003.008\n");
  EXPECT_EQ(opening->types, std::string("\x01\x01", 2));
  EXPECT_EQ(opening->width, 800u);
  EXPECT_EQ(opening->height, 600u);
  EXPECT_EQ(opening->name, "xvnc-tls");
}

TEST_F(VncRelay, ReachesQemuServerInitWithTheClientCertificate) {
  auto qemu = VncServerProcess::QemuTls(vnc_port_, pki_->dir.string());
  ASSERT_TRUE(qemu.waitListening());
  startGateway(*pki_);
  WsClient ws(port_);
  ASSERT_TRUE(ws.open(kTarget));
  auto opening = openRfb(ws);
  ASSERT_TRUE(opening) << gateway_->out() << gateway_->err();
  EXPECT_EQ(opening->width, 640u);
  EXPECT_EQ(opening->height, 480u);
  EXPECT_EQ(opening->name, "QEMU");
}

TEST_F(VncRelay, NeverReachesQemuServerInitWithACertificateFromAnotherCa) {
  auto qemu = VncServerProcess::QemuTls(vnc_port_, pki_->dir.string());
  ASSERT_TRUE(qemu.waitListening());
  startGateway(*other_);
  WsClient ws(port_);
  ASSERT_TRUE(ws.open(kTarget));
  ASSERT_EQ(ws.readData(12), "RFB 003.008\n");
  ASSERT_TRUE(ws.sendBinary("RFB 003.008\n"));
  ASSERT_EQ(ws.readData(2), std::string("\x01\x01", 2));
  ASSERT_TRUE(ws.sendBinary(std::string(1, '\x01')));
  // QEMU drops the connection after the TLS handshake: the browser gets no SecurityResult, and
  // its next data fails towards the server, which ends the console with a close frame.
  std::optional<WsFrame> frame;
  for (int i = 0; i < 100 && !frame; ++i) {
    ASSERT_TRUE(ws.sendBinary(std::string(1, '\x01')));
    if (gateway_->waitForStdout("close peer", std::chrono::milliseconds(200)))
      frame = ws.readFrame();
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 8);
}

}  // namespace
}  // namespace gw::test
