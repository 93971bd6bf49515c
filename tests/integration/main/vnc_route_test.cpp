// /ws end to end through the real binary: the token or the credentials, the cloud API server's
// answer, and the VNC server it names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_identity.hpp"
#include "support/gateway_process.hpp"
#include "support/scripted_vnc.hpp"
#include "support/ws_client.hpp"

namespace gw::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// RFB security type 1, which is None.
constexpr std::uint8_t kNone = 1;

// A VNC server offering None: the relayed connection, dialled first, then the probe's.
std::vector<std::vector<Step>> noneServer() {
  // The probe's script offers a list with one type and then expects the gateway to hang up without
  // choosing one.
  return {{send(rfbVersion(3, 8)), hold()},
          {send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({1, kNone}), expectClose()}};
}

// The reply shape the gateway accepts: code 200 and the port as a JSON string. The "numeric" case
// shows that a numeric port is refused.
std::string vncReply(std::uint16_t port) {
  return R"({"code":200,"message":"","data":{"address":"127.0.0.1","port":")" +
         std::to_string(port) + R"("}})";
}

// The issued token itself travels in the X-Subject-Token header, not in this body.
const std::string kTokenReply =
    R"({"token":{"methods":["password"],"expires_at":"2030-01-01T00:00:00.000000Z",)"
    R"("project":{"domain":{"id":"default","name":"Default"},"id":"p1","name":"proj"},)"
    R"("user":{"domain":{"id":"default","name":"Default"},"id":"u1","name":"alice"},"catalog":[]}})";

// Secrets the tests hand the gateway; none may reach a log line.
const std::vector<std::string> kSecrets = {"tok-given-123", "pw-secret-456", "tok-issued-789"};

// Two fake HTTP servers, one standing in for the cloud API server and one for the identity
// service, plus a log directory and a port for each test.
class VncRoute : public ::testing::Test {
 protected:
  // An empty api_server means the fake API server. The lines in extra go under AppInfo, before the
  // Identity section.
  void start(std::string api_server = "", std::string extra = "") {
    if (api_server.empty()) api_server = "127.0.0.1:" + std::to_string(api_.port());
    gateway_ = std::make_unique<GatewayProcess>(
        "AppInfo:\n  Port: " + std::to_string(port_) + "\n" + LogSettings(logs_ / "log/", "trace") +
        "  ApiServer: " + api_server + "\n" + extra +
        "Identity:\n  EndPoint: " + identity_.url("/v3") + "\n");
    gateway_->start();
    // A failed ASSERT in this helper returns only from start, and gateway_ is already set, so
    // TearDown still runs its checks.
    ASSERT_TRUE(gateway_->waitListening(port_)) << gateway_->out() << gateway_->err();
  }

  // Opens /ws with the query and expects the gateway to drop it without a close frame, having
  // logged why.
  void expectRefused(std::string_view query, std::string_view reason) {
    WsClient browser(port_);
    ASSERT_TRUE(browser.open("/ws?" + std::string(query)));
    // readFrame failing means the connection ended with no frame at all, a close frame included.
    EXPECT_FALSE(browser.readFrame()) << "a frame came before the end";
    // The reason must follow the fixed prefix, including its trailing space or newline.
    EXPECT_TRUE(gateway_->waitForStdout("get vnc backend failed: " + std::string(reason)))
        << gateway_->out();
  }

  void TearDown() override {
    // Nothing to check if start never ran.
    if (!gateway_) return;
    gateway_->kill();
    std::string logs = gateway_->out() + ReadFile(logs_ / "log/harlune-vnc.log");
    // Every secret is checked in both standard output and the log file.
    for (const auto& secret : kSecrets) EXPECT_THAT(logs, Not(HasSubstr(secret)));
  }

  FakeIdentity api_;
  FakeIdentity identity_;
  TempDir logs_;
  std::uint16_t port_ = FreePort();
  std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(VncRoute, TokenGoesStraightToTheApiServer) {
  ScriptedVncServer vnc(noneServer());
  api_.script("GET", "/instances/i-1/vnc", {CannedReply::Json(200, vncReply(vnc.port()))});
  start();

  WsClient browser(port_);
  // With a token the credentials are never looked at.
  ASSERT_TRUE(browser.open("/ws?token=tok-given-123&instanceId=i-1&username=u&password=p"));
  // The 12 bytes are the RFB version string, which comes from the relayed VNC server.
  EXPECT_EQ(browser.readData(12), "RFB 003.008\n") << gateway_->out();

  auto requests = api_.requests("GET", "/instances/i-1/vnc");
  ASSERT_EQ(requests.size(), 1u);
  // The given token is forwarded unchanged as X-Auth-Token.
  EXPECT_EQ(requests[0].header("X-Auth-Token"), "tok-given-123");
  // The identity service must never have been asked.
  EXPECT_THAT(identity_.requests(), IsEmpty());
  EXPECT_TRUE(gateway_->waitForStdout("vnc tcp address:" + vnc.address()));
  std::string out = gateway_->out();
  EXPECT_THAT(out, HasSubstr("\tget vnc url:http://127.0.0.1:" + std::to_string(api_.port()) +
                             "/instances/i-1/vnc\n"));
  EXPECT_THAT(out, HasSubstr("\treceive vnc request path:[/ws] \n"));
  browser.close();
}

TEST_F(VncRoute, CredentialsAuthenticateFirst) {
  ScriptedVncServer vnc(noneServer());
  identity_.script("POST", "/v3/auth/tokens",
                   {CannedReply::Json(201, kTokenReply, {{"X-Subject-Token", "tok-issued-789"}})});
  api_.script("GET", "/instances/i-2/vnc", {CannedReply::Json(200, vncReply(vnc.port()))});
  start();

  WsClient browser(port_);
  // An empty token counts as none.
  ASSERT_TRUE(browser.open(
      "/ws?token=&username=alice&password=pw-secret-456&project_name=proj&instanceId=i-2"));
  EXPECT_EQ(browser.readData(12), "RFB 003.008\n") << gateway_->out();

  auto auth = identity_.requests("POST", "/v3/auth/tokens");
  ASSERT_EQ(auth.size(), 1u);
  // The user and the project are both put in the domain "default", and project_name becomes the
  // project scope.
  EXPECT_EQ(auth[0].body,
            R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":)"
            R"({"name":"default"},"name":"alice","password":"pw-secret-456"}}},"scope":)"
            R"({"project":{"domain":{"name":"default"},"name":"proj"}}}})");
  auto api = api_.requests("GET", "/instances/i-2/vnc");
  ASSERT_EQ(api.size(), 1u);
  // The token issued in the identity reply's X-Subject-Token header is the one sent to the API
  // server.
  EXPECT_EQ(api[0].header("X-Auth-Token"), "tok-issued-789");
  browser.close();
}

TEST_F(VncRoute, RefusalsAreLoggedAndTheBrowserDropped) {
  api_.script("GET", "/instances/gone/vnc",
              {CannedReply::Json(200, R"({"code":404,"message":"instance not found"})")});
  api_.script("GET", "/instances/numeric/vnc",
              {CannedReply::Json(200, R"({"code":200,"data":{"address":"h","port":5901}})")});
  api_.script("GET", "/instances/html/vnc",
              {CannedReply{502, {{"Content-Type", "text/html"}}, "<html>Bad Gateway</html>"}});
  api_.script("GET", "/instances/a%2Fb/vnc",
              {CannedReply::Json(200, R"({"code":409,"message":"slash kept in one segment"})")});
  identity_.script("POST", "/v3/auth/tokens",
                   {CannedReply::Json(
                       401, R"({"error":{"code":401,"message":"The request you have made requires )"
                            R"(authentication.","title":"Unauthorized"}})")});
  start();

  // Parameters are checked before any service is asked. Without a token, password is checked after
  // username, and instanceId is checked even when a token is given.
  expectRefused("username=u&instanceId=i", "Url Param 'password' is missing ");
  expectRefused("instanceId=i", "Url Param 'username' is missing ");
  EXPECT_THAT(identity_.requests(), IsEmpty());
  expectRefused("token=tok-given-123", "Url Param 'instanceId' is missing ");
  EXPECT_THAT(api_.requests(), IsEmpty());

  // The code field in the JSON body decides the outcome, whatever the HTTP status.
  expectRefused("token=tok-given-123&instanceId=gone", "instance not found\n");
  expectRefused("token=tok-given-123&instanceId=numeric",
                "json: cannot unmarshal number into field data.port of type string\n");
  // An HTML error page is reported as invalid JSON.
  expectRefused("token=tok-given-123&instanceId=html", "invalid JSON in the API server's reply\n");
  // "a/b" reaches the API server as the single segment a%2Fb.
  expectRefused("token=tok-given-123&instanceId=a/b", "slash kept in one segment\n");

  // Credentials are checked before the instance is: the identity service is asked first.
  expectRefused("username=u&password=pw-secret-456&project_name=p", "");
  EXPECT_TRUE(gateway_->waitForStdout("failed to authenticate client due to "));
  // Exactly one authentication attempt was made.
  EXPECT_EQ(identity_.requests("POST", "/v3/auth/tokens").size(), 1u);
}

TEST_F(VncRoute, ApiStatusIsIgnoredWhenTheCodeSaysSuccess) {
  ScriptedVncServer vnc(noneServer());
  // HTTP status 500 with a body whose code says 200 still leads to the VNC server.
  api_.script("GET", "/instances/i-3/vnc", {CannedReply::Json(500, vncReply(vnc.port()))});
  start();
  WsClient browser(port_);
  ASSERT_TRUE(browser.open("/ws?token=tok-given-123&instanceId=i-3"));
  EXPECT_EQ(browser.readData(12), "RFB 003.008\n") << gateway_->out();
  browser.close();
}

TEST_F(VncRoute, AnApiServerThatIsDownOrSilentEndsOnlyThatConsole) {
  // A listener that never accepts: the request is sent and never answered.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  // getsockname reads back the port the kernel chose.
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // A short ApiTimeout keeps the wait on the silent server brief.
  start("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "  ApiTimeout: 1\n");

  expectRefused("token=tok-given-123&instanceId=i", "GET \"http://127.0.0.1:");
  // "imed out" matches "Timed out" and "timed out" alike.
  EXPECT_THAT(gateway_->out(), HasSubstr("imed out"));
  ::close(silent);

  // Nothing listens there any more: refused at once.
  expectRefused("token=tok-given-123&instanceId=i", "GET \"http://127.0.0.1:");
  // The failure is logged at the ERROR level.
  EXPECT_THAT(gateway_->out(), HasSubstr("\tERROR\t"));
  // The gateway goes on serving.
  EXPECT_THAT(RawExchange(port_, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              HasSubstr("\r\n\r\nok"));
}

}  // namespace
}  // namespace gw::test
