/*
 * Drives the WebSocket-to-VNC proxy end to end. ProxyTest starts an HTTP server on its own thread.
 * Its /ws route accepts the upgrade and hands the connection to a Proxy whose token handler
 * returns backend_ or fails with token_error_. Each test then plays the browser through WsClient
 * against ScriptedVncServer backends and checks handshake replies, relayed bytes, frame flags,
 * close codes, log lines and descriptor counts. The handler reads the fixture fields only when a
 * connection arrives, so tests set them before connecting.
 */
#include "proxy/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task.hpp"
#include "proxy/rfb_vencrypt.hpp"
#include "support/gateway_process.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_vnc.hpp"
#include "support/ws_client.hpp"

namespace gw::proxy {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;
using test::bytesOf;
using test::expect;
using test::expectClose;
using test::rfbVersion;
using test::send;
using test::Step;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The probe and the opening of a server offering None: passed through.
std::vector<Step> noneProbe() {
  // The count byte 1 precedes the single type offered. None does not trigger VeNCrypt proxying, so
  // the real connection is relayed untouched. The server then waits for the proxy to close the
  // probe.
  return {send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({1, NONE}), expectClose()};
}

// An in-process HTTP server whose /ws route serves a Proxy towards backend_ (or token_error_).
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the shared log capture before the server can log anything, so marks taken later see
    // every line.
    test::LogCapture::Get();
    http::Routes routes;
    routes.exact.emplace("/ws", [this](http::Exchange& exchange) -> net::awaitable<void> {
      auto conn = co_await Accept(exchange);
      // A refused upgrade ends here, before the token handler. That is why the handshake table
      // expects token_calls_ to stay 0.
      if (!conn) co_return;
      Config config;
      config.handshakeTimeout = handshake_timeout_;
      // Counts each call so tests can tell whether a connection got as far as backend lookup. A
      // non-empty token_error_ makes the lookup fail with exactly that text.
      config.tokenHandler = [this](const http::Request&) -> net::awaitable<Result<Backend>> {
        ++token_calls_;
        if (!token_error_.empty()) co_return Fail(token_error_);
        co_return Backend{backend_, "inst-1"};
      };
      auto proxy = New(std::move(config));
      co_await proxy->ServeWS(conn);
      conn->close();
    });
    // Any other path is left without a response.
    routes.notFound = [](http::Exchange&) -> net::awaitable<void> { co_return; };
    // SetUp blocks on this promise until Serve reports its bound port, so no test connects before
    // the listener exists. Capturing listening by reference is fine because get returns only after
    // set_value.
    std::promise<std::uint16_t> listening;
    task::Spawn(io_.get_executor(),
                http::Serve(io_, {}, std::move(routes),
                            [&](std::uint16_t port) { listening.set_value(port); }),
                net::detached);
    thread_ = std::thread([this] { io_.run(); });
    port_ = listening.get_future().get();
  }
  // stop makes io_.run return on the server thread even with connections still open, so join
  // cannot hang.
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  net::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string backend_;
  std::string token_error_;
  // Copied into each Proxy's Config when a browser connects; GivesUpOnASilentHandshake lowers it
  // to 300ms.
  std::chrono::milliseconds handshake_timeout_{10s};
  // Atomic because the handler increments it on the server thread while the test thread reads it.
  std::atomic<int> token_calls_{0};
};

// Each malformed upgrade gets a plain HTTP error and then the connection ends. A wrong version
// also advertises version 13, and a missing or null Origin gets 403 with no body. Offering two
// subprotocols is refused. None of these reaches the token handler.
TEST_F(ProxyTest, AnswersTheOpeningHandshakeByTheTable) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string base = "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string reply;  // the whole reply up to the connection's end
  };
  const Case cases[] = {
      {"POST",
       "POST /ws HTTP/1.1\r\n" + base + key +
           "Sec-WebSocket-Version: 13\r\n"
           "Origin: http://a\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n\r\nbad method"},
      {"no upgrade",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key +
           "Sec-WebSocket-Version: 13\r\nOrigin: http://a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"no key",
       "GET /ws HTTP/1.1\r\n" + base + "Sec-WebSocket-Version: 13\r\nOrigin: http://a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"},
      {"version 8",
       "GET /ws HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 8\r\nOrigin: http://a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket "
       "Version"},
      {"no origin", "GET /ws HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n\r\n"},
      {"origin null",
       "GET /ws HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 13\r\nOrigin: null\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n\r\n"},
      {"two subprotocols",
       "GET /ws HTTP/1.1\r\n" + base + key +
           "Sec-WebSocket-Version: 13\r\nOrigin: http://a\r\n"
           "Sec-WebSocket-Protocol: binary, base64\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WsClient client(port_);
    ASSERT_TRUE(client.sendRaw(c.request));
    EXPECT_EQ(client.readToEnd(), c.reply);
  }
  EXPECT_EQ(token_calls_, 0);
}

// Any non-null Origin passes, even another host and port. The single offered subprotocol is
// trimmed of its surrounding spaces and echoed. The accept value is the one RFC 6455 derives from
// this sample key.
TEST_F(ProxyTest, AcceptsAnyOriginAndEchoesOneSubprotocol) {
  backend_ = "127.0.0.1:1";  // refused: only the handshake matters here
  test::WsClient client(port_);
  ASSERT_TRUE(client.sendRaw(test::WsClient::upgradeRequest(
      "/ws?token=secret", "Sec-WebSocket-Protocol:  binary \r\n", "https://other.example:8443")));
  EXPECT_EQ(client.readHead(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: "
            "binary\r\n\r\n");
}

// When the token handler fails, the socket simply ends with no WebSocket close frame. The logged
// request URL keeps the token parameter name but not its value.
TEST_F(ProxyTest, DropsTheBrowserWithoutCloseFrameWhenNoBackendIsFound) {
  token_error_ = "Url Param 'instanceId' is missing ";
  auto mark = test::LogCapture::Get().mark();
  test::WsClient client(port_);
  ASSERT_TRUE(client.open("/ws?token=abc123secret&instanceId="));
  EXPECT_FALSE(client.readFrame());  // the connection ends with no frame at all
  ASSERT_TRUE(test::LogCapture::Get().waitFor("get vnc backend failed", mark));
  auto log = test::LogCapture::Get().since(mark);
  EXPECT_THAT(log, HasSubstr("get vnc backend failed: Url Param 'instanceId' is missing "));
  EXPECT_THAT(log, HasSubstr("request url: /ws?token="));
  EXPECT_THAT(log, Not(HasSubstr("abc123secret")));
  EXPECT_EQ(token_calls_, 1);
}

TEST_F(ProxyTest, ReportsAnUnreachableServer) {
  // Nothing listens on the chosen port, so the dial fails, the browser again gets no frame, and
  // the log carries the dial error.
  backend_ = "127.0.0.1:" + std::to_string(test::FreePort());
  auto mark = test::LogCapture::Get().mark();
  test::WsClient client(port_);
  ASSERT_TRUE(client.open());
  EXPECT_FALSE(client.readFrame());
  ASSERT_TRUE(test::LogCapture::Get().waitFor("new vnc peer failed", mark));
  EXPECT_THAT(test::LogCapture::Get().since(mark),
              HasSubstr("new vnc peer failed: cannot connect to vnc backend: dial tcp "));
}

TEST_F(ProxyTest, RelaysBothWaysWholeAndInOrder) {
  // The i/300 and i/500 terms shift the byte pattern every few hundred bytes, so it does not
  // repeat with period 256. A dropped, duplicated or reordered chunk therefore changes the
  // content.
  std::string down(100000, '\0');
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 7 + i / 300);
  std::string up(100000, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 13 + i / 500);
  // The first script is the real connection: its version, 100,000 bytes, then hold, which keeps
  // reading what the browser sends. The second is the None probe, so bytes pass through unchanged.
  test::ScriptedVncServer server(
      {{send(rfbVersion(3, 8)), send(bytesOf(down)), test::hold()}, noneProbe()});
  backend_ = server.address();
  auto mark = test::LogCapture::Get().mark();

  test::WsClient client(port_);
  ASSERT_TRUE(client.open());
  std::vector<test::WsFrame> frames;
  // 12 is the length of the "RFB 003.008\n" version that arrives before the payload.
  auto received = client.readData(12 + down.size(), &frames);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "RFB 003.008\n" + down);
  // Server-to-browser data comes as binary (opcode 2), unfragmented, unmasked frames of at most
  // 32768 bytes. The 100,012 bytes therefore take at least four frames.
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_TRUE(frame.fin);
    EXPECT_FALSE(frame.masked);
    EXPECT_LE(frame.payload.size(), 32768u);
  }
  // One message of 100,000 bytes, then a ping between two fragments of another message.
  ASSERT_TRUE(client.sendBinary(up));
  // A binary frame without fin, then a ping (opcode 9), then the continuation (opcode 0) that
  // finishes the message. The ping is answered with a pong (opcode 10) carrying the same payload,
  // and the server receives only the data bytes, joined as tail-end.
  ASSERT_TRUE(client.sendFrame(2, "tail-", true, false));
  ASSERT_TRUE(client.sendFrame(9, "are you there"));
  ASSERT_TRUE(client.sendFrame(0, "end", true, true));
  auto pong = client.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(std::string(pong->payload.begin(), pong->payload.end()), "are you there");

  // The browser's close frame ends the relay: a 1000 close frame back, both sides closed.
  ASSERT_TRUE(client.sendFrame(8, std::string("\x03\xe8", 2)));
  auto close = client.readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, (std::vector<std::uint8_t>{0x03, 0xe8}));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(server.finish(), "");
  // held holds what the server read during hold: the whole 100,000-byte message followed by the
  // fragmented one.
  EXPECT_EQ(server.held(), bytesOf(up + "tail-end"));
  ASSERT_TRUE(test::LogCapture::Get().waitFor("close peer", mark));
  // A relay ended by the browser's close frame logs no copy failure.
  EXPECT_THAT(test::LogCapture::Get().since(mark), Not(HasSubstr("copy ")));
}

// Browser frames must be masked. An unmasked one is answered with close code 1002, and its payload
// never reaches the server.
TEST_F(ProxyTest, AnswersAnUnmaskedFrameWithProtocolError) {
  test::ScriptedVncServer server({{send(rfbVersion(3, 8)), test::hold()}, noneProbe()});
  backend_ = server.address();
  test::WsClient client(port_);
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.readData(12));
  ASSERT_TRUE(client.sendFrame(2, "plain", false));
  auto close = client.readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, (std::vector<std::uint8_t>{0x03, 0xea}));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(server.finish(), "");
  EXPECT_TRUE(server.held().empty());
}

TEST_F(ProxyTest, KeepsTheBrowserWhenTheServerLeavesUntilItsNextWriteFails) {
  // hangUp closes the real connection right after the version, so the browser already has those 12
  // bytes when the server is gone.
  test::ScriptedVncServer server({{send(rfbVersion(3, 8)), test::hangUp()}, noneProbe()});
  backend_ = server.address();
  auto mark = test::LogCapture::Get().mark();
  test::WsClient client(port_);
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.readData(12));
  EXPECT_EQ(server.finish(), "");
  // Writes to a closed TCP connection fail once the reset has come back.
  std::optional<test::WsFrame> close;
  // The loop makes up to 50 writes, each followed by up to 200ms waiting for the close peer log,
  // because a write only fails once the peer's reset has arrived. Only then is the close frame
  // read.
  for (int i = 0; i < 50 && !close; ++i) {
    ASSERT_TRUE(client.sendBinary("after the server left"));
    if (test::LogCapture::Get().waitFor("close peer", mark, 200ms)) close = client.readFrame();
  }
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  auto log = test::LogCapture::Get().since(mark);
  EXPECT_THAT(
      log, HasSubstr("copy source(http://127.0.0.1) => target(" + server.address() + ") failed: "));
}

TEST_F(ProxyTest, GivesUpOnASilentHandshake) {
  // The probe's VeNCrypt offer puts the proxy into handshake mode. The browser reads the version
  // frame and never replies, so the 300ms limit is what ends the console.
  handshake_timeout_ = 300ms;
  // A VeNCrypt server that stops after its version; the browser never answers either.
  test::ScriptedVncServer server(
      {{send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), expectClose()},
       {send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({1, VENCRYPT}), expectClose()}});
  backend_ = server.address();
  auto mark = test::LogCapture::Get().mark();
  test::WsClient client(port_);
  ASSERT_TRUE(client.open());
  auto version = client.readFrame();
  ASSERT_TRUE(version);
  EXPECT_FALSE(client.readFrame());  // dropped without a close frame
  ASSERT_TRUE(test::LogCapture::Get().waitFor("new vnc peer failed", mark));
  EXPECT_THAT(test::LogCapture::Get().since(mark),
              HasSubstr("new vnc peer failed: vnc security handshake timed out after 300ms"));
  EXPECT_EQ(server.finish(), "");
}

TEST_F(ProxyTest, LeaksNothingOverManyFailedHandshakes) {
  // Every script sends something that is not an RFB version and waits to be closed, so each
  // console fails early. The descriptor count afterwards must not exceed the baseline.
  constexpr int kRounds = 1000;
  // Each console dials the server twice: the connection itself, then the probe.
  std::vector<std::vector<Step>> scripts(2 * kRounds,
                                         {send(bytesOf("garbage!!!!\n")), expectClose()});
  test::ScriptedVncServer server(scripts);
  backend_ = server.address();
  auto mark = test::LogCapture::Get().mark();
  // Counted after the first console, once whatever opens for good (the log file) is open.
  int before = -1;
  for (int i = 0; i < kRounds; ++i) {
    test::WsClient client(port_);
    ASSERT_TRUE(client.open());
    EXPECT_FALSE(client.readFrame());
    if (i == 0) {
      ASSERT_TRUE(test::LogCapture::Get().waitFor("new vnc peer failed", mark));
      // Taken only after the first failure is logged, so descriptors that first console opens for
      // good are already in the baseline.
      before = test::OpenFdCount();
    }
  }
  EXPECT_EQ(server.finish(), "");
  // The last console closes its descriptors just after the browser sees its end.
  auto until = std::chrono::steady_clock::now() + 10s;
  // Polls for up to 10s, since the last console's sockets may close just after the browser sees
  // its end.
  while (test::OpenFdCount() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // A leak of one descriptor per console would show as hundreds more.
  EXPECT_LE(test::OpenFdCount(), before);
}

}  // namespace
}  // namespace gw::proxy
