/*
 * Tests the RFB security negotiation the proxy performs between a browser and a VNC server. It
 * covers parseVersion and isRfb38 on raw version strings, Connect and receiveN's big-endian
 * decoding. For Connect, two ScriptedVncServer peers play the browser and the server; the server
 * peer serves both the real connection and the later probe connection. ConnectTest generates a PKI
 * once per suite and points the global TLS settings at its client credentials before each test.
 * runConnect dials both peers on a restarted io_context, calls Connect, then optionally drives the
 * returned connection. Each script is an ordered list of sends, expects and closes.
 */
#include "proxy/rfb_vencrypt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "conf/app_config.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_vnc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace gw::proxy {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;
using test::bytesOf;
using test::expect;
using test::expectClose;
using test::hangUp;
using test::rfbVersion;
using test::send;
using test::Step;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Views the characters as unsigned bytes without copying. The span is valid only while the text's
// storage lives, which literals and the case tables satisfy.
std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The table pins down how odd input parses. Minor digits 080 and 800 both read as 3.8, a non-digit
// in the major part yields 0.8, and a sign is accepted. Input shorter than 11 bytes or with a
// negative minor part gives 0, while a missing trailing newline still gives 3.8. isRfb38 holds
// exactly where parseVersion returns 3.8.
TEST(ParseVersion, AcceptsOnlyThreePointEight) {
  struct Case {
    std::string_view wire;
    double number;
  };
  const Case cases[] = {
      {"RFB 003.008\n", 3.8}, {"RFB 003.080\n", 3.8}, {"RFB 003.800\n", 3.8},
      {"RFB 003.007\n", 3.7}, {"RFB 003.003\n", 3.3}, {"RFB 004.001\n", 4.1},
      {"RFB 00x.008\n", 0.8}, {"RFB +03.008\n", 3.8}, {"RFB -03.008\n", -3.8},
      {"RFB 003.-08\n", 0},   {"RFB 003", 0},         {"", 0},
      {"RFB 003.00", 0},      {"RFB 003.008", 3.8},   {"\0\0\0\0\0\0\0\0\0\0\0\0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_DOUBLE_EQ(parseVersion(asBytes(c.wire)), c.number);
    EXPECT_EQ(isRfb38(asBytes(c.wire)), c.number == 3.8);
  }
}

// The probe connection (dialled after the real one) of a server whose first security types are
// types.
std::vector<Step> probe(Bytes types, Bytes version = rfbVersion(3, 8)) {
  // The type list goes out as a count byte followed by the types. Connect learns from this second
  // connection whether the server starts with VeNCrypt.
  return {send(version), expect(version), send(test::concat({{std::uint8_t(types.size())}, types})),
          expectClose()};
}

// A VeNCrypt server's real connection up to the chosen type.
std::vector<Step> vencryptOpening() {
  // Ends with the server expecting the proxy to choose VENCRYPT; each case appends what follows.
  return {send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({1, VENCRYPT}),
          expect({VENCRYPT})};
}

// A browser that takes the offer of None.
std::vector<Step> browserTakingNone() {
  // In VeNCrypt cases the proxy offers the browser only None and expects that choice back.
  return {expect(rfbVersion(3, 8)), send(rfbVersion(3, 8)), expect({1, NONE}), send({NONE})};
}

// Takes steps by value, so a shared opening can be extended per case without changing it.
std::vector<Step> with(std::vector<Step> steps, std::initializer_list<Step> more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

class ConnectTest : public ::testing::Test {
 protected:
  // Static pointers keep one PKI for the whole suite. TearDownTestSuite deletes the PKI before the
  // directory holding its files.
  static void SetUpTestSuite() {
    test::LogCapture::Get();
    pki_dir_ = new test::TempDir;
    pki_ = new test::TestPki(test::MakeTestPki(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }
  void SetUp() override {
    // The proxy reads its TLS client credentials from global config, so every test resets them.
    // This matters after FailsOnAnUnreadableCaBundle points the CA path elsewhere.
    conf::Conf.AppInfo.TLSCert = pki_->clientCert();
    conf::Conf.AppInfo.TLSKey = pki_->clientKey();
    conf::Conf.AppInfo.TLSCaCerts = pki_->caCert();
  }

  test::ServerTls serverTls() const {
    // Server credentials signed by the same CA the client is configured to trust.
    return {pki_->serverCert(), pki_->serverKey(), pki_->caCert(), true};
  }

  // Runs Connect between a scripted server and a scripted browser. after, when given, runs on the
  // returned connection.
  Result<ByteConnPtr> runConnect(test::ScriptedVncServer& server, test::ScriptedVncServer& browser,
                                 std::function<net::awaitable<void>(ByteConn&)> after = nullptr) {
    // After the previous run returned, the io_context counts as stopped. Without restart, run
    // would return at once and nothing would execute.
    io_.restart();
    // Stays a failure if either dial fails, so such a test reports "not run" instead of passing by
    // default.
    Result<ByteConnPtr> outcome = Fail("not run");
    auto body = [&]() -> net::awaitable<void> {
      auto browser_conn = co_await Dial(browser.address(), 5s);
      auto server_conn = co_await Dial(server.address(), 5s);
      if (!browser_conn || !server_conn) co_return;
      // server.address() lets Connect dial the probe connection itself; 10s bounds the
      // negotiation.
      outcome = co_await Connect(server.address(), **browser_conn, *server_conn, 10s);
      if (outcome && after) co_await after(**outcome);
      // Closing every connection lets the scripted peers reach their final expectClose and lets
      // io_.run run out of work.
      if (outcome) (*outcome)->close();
      (*browser_conn)->close();
      (*server_conn)->close();
    };
    net::co_spawn(io_, body(), net::detached);
    io_.run();
    return outcome;
  }

  // Outlives what runConnect returns: a connection's timers belong to it.
  net::io_context io_;

  static test::TempDir* pki_dir_;
  static test::TestPki* pki_;
};

test::TempDir* ConnectTest::pki_dir_ = nullptr;
test::TestPki* ConnectTest::pki_ = nullptr;

TEST_F(ConnectTest, PassesServersWithoutVencryptFirstThrough) {
  // Only the first type counts: 2 then 19 is passed through like 1 alone.
  for (Bytes types : {Bytes{NONE}, Bytes{2}, Bytes{2, VENCRYPT}}) {
    test::ScriptedVncServer server({{send(bytesOf("own bytes")), expectClose()}, probe(types)});
    test::ScriptedVncServer browser({{expectClose()}});
    std::string seen;
    auto conn = runConnect(server, browser, [&](ByteConn& c) -> net::awaitable<void> {
      std::uint8_t buffer[9];
      // Reads exactly nine bytes, the length of "own bytes".
      if (co_await readFull(c, buffer)) seen.assign(buffer, buffer + 9);
    });
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(seen, "own bytes");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(browser.finish(), "");
  }
}

TEST_F(ConnectTest, ProxiesVencryptX509NoneInWireOrder) {
  // Steps in wire order: version 0.2 is agreed and status 0 sent. Then comes a list with count 2
  // and sub-types 256 and 260 as four-byte big-endian values. The proxy picks 260, the sub-type
  // these tests treat as X509None, and the server acknowledges with 1. After TLS starts, the
  // SecurityResult of four zeros and ClientInit travel over the encrypted link.
  test::ScriptedVncServer server(
      {with(vencryptOpening(),
            {send({0, 2}), expect({0, 2}), send({0}), send({2, 0, 0, 1, 0, 0, 0, 1, 4}),
             expect({0, 0, 1, 4}), send({1}), test::startTls(), send({0, 0, 0, 0}),
             expect(bytesOf("ClientInit"))}),
       probe({VENCRYPT})},
      serverTls());
  // The browser only sees the None offer, then waits for its connection to be closed after Connect
  // returns.
  test::ScriptedVncServer browser({with(browserTakingNone(), {expectClose()})});
  Bytes result;
  auto conn = runConnect(server, browser, [&](ByteConn& tls) -> net::awaitable<void> {
    // Preset to 9s so a short read stays distinguishable from the all-zero result.
    std::uint8_t security_result[4] = {9, 9, 9, 9};
    if (co_await readFull(tls, security_result))
      result.assign(security_result, security_result + 4);
    co_await tls.write(asBytes("ClientInit"));
  });
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(result, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(server.finish(), "");
  EXPECT_EQ(browser.finish(), "");
}

TEST_F(ConnectTest, RefusesWithTheDocumentedTexts) {
  struct Case {
    std::string name;
    std::vector<std::vector<Step>> server;
    std::vector<Step> browser;
    std::string error;
  };
  const std::string refused =
      "Security proxying requires RFB protocol version 3.8 , but tenant asked for ";
  // Refusals quote the offending version text including its newline. Type-list failures end with
  // the raw byte that broke negotiation: the zero count from the probe, or type 2 chosen by the
  // browser instead of None. A real connection that no longer starts with VeNCrypt, though its
  // probe did, is refused. An empty sub-type list fails the same way as a list lacking 260.
  const Case cases[] = {
      {"server 3.7 in the probe",
       {{send(rfbVersion(3, 7)), expectClose()}, {send(rfbVersion(3, 7)), expectClose()}},
       {expectClose()},
       refused + "RFB 003.007\n"},
      {"server 3.7 on the real connection",
       {{send(rfbVersion(3, 7)), expectClose()}, probe({VENCRYPT})},
       {expectClose()},
       refused + "RFB 003.007\n"},
      {"browser 3.3",
       {{send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), expectClose()}, probe({VENCRYPT})},
       {expect(rfbVersion(3, 8)), send(rfbVersion(3, 3)), expectClose()},
       refused + "RFB 003.003\n"},
      {"no security type in the probe",
       {{send(rfbVersion(3, 8)), expectClose()},
        {send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({0}), expectClose()}},
       {expectClose()},
       std::string("negotiation failed: ") + '\0'},
      {"browser picks VNC authentication",
       {{send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({1, VENCRYPT}), expectClose()},
        probe({VENCRYPT})},
       {expect(rfbVersion(3, 8)), send(rfbVersion(3, 8)), expect({1, NONE}), send({2}),
        expectClose()},
       "negotiation failed: \x02"},
      {"server no longer offers VeNCrypt first",
       {{send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({1, 2}), expectClose()},
        probe({VENCRYPT})},
       with(browserTakingNone(), {expectClose()}),
       "s not VENCRYPT conn"},
      {"VeNCrypt 0.1",
       {with(vencryptOpening(), {send({0, 1}), expectClose()}), probe({VENCRYPT})},
       with(browserTakingNone(), {expectClose()}),
       "Only VeNCrypt version 0.2 is supported by this proxy, but the server wanted to use "
       "version :0.1"},
      {"status not 0",
       {with(vencryptOpening(), {send({0, 2}), expect({0, 2}), send({1}), expectClose()}),
        probe({VENCRYPT})},
       with(browserTakingNone(), {expectClose()}),
       "Server could not use VeNCrypt version 0.2 "},
      {"no X509None",
       {with(vencryptOpening(), {send({0, 2}), expect({0, 2}), send({0}),
                                 send({2, 0, 0, 1, 0, 0, 0, 1, 5}), expectClose()}),
        probe({VENCRYPT})},
       with(browserTakingNone(), {expectClose()}),
       "Server does not support the x509None VeNCrypt "},
      {"no sub-type at all",
       {with(vencryptOpening(),
             {send({0, 2}), expect({0, 2}), send({0}), send({0}), expectClose()}),
        probe({VENCRYPT})},
       with(browserTakingNone(), {expectClose()}),
       "Server does not support the x509None VeNCrypt "},
      {"X509None refused",
       {with(vencryptOpening(), {send({0, 2}), expect({0, 2}), send({0}), send({1, 0, 0, 1, 4}),
                                 expect({0, 0, 1, 4}), send({0}), expectClose()}),
        probe({VENCRYPT})},
       with(browserTakingNone(), {expectClose()}),
       "Server didn't accept the requested auth sub-type "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedVncServer server(c.server);
    test::ScriptedVncServer browser({c.browser});
    auto conn = runConnect(server, browser);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(browser.finish(), "");
  }
}

// The changed type list is logged before Connect returns its error.
TEST_F(ConnectTest, LogsTheWarningBeforeRefusingAChangedTypeList) {
  auto mark = test::LogCapture::Get().mark();
  test::ScriptedVncServer server(
      {{send(rfbVersion(3, 8)), expect(rfbVersion(3, 8)), send({1, NONE}), expectClose()},
       probe({VENCRYPT})});
  test::ScriptedVncServer browser({with(browserTakingNone(), {expectClose()})});
  ASSERT_FALSE(runConnect(server, browser));
  EXPECT_THAT(test::LogCapture::Get().since(mark), HasSubstr("is not VENCRYPT conn"));
}

// The probe gets the version in two pieces 300ms apart. The read takes only the first 7 bytes and
// logs the short read. The refusal then quotes the 12-byte buffer, whose last five bytes stay
// zero.
TEST_F(ConnectTest, ReadsASplitVersionShortAndRefusesIt) {
  auto mark = test::LogCapture::Get().mark();
  test::ScriptedVncServer server(
      {{send(rfbVersion(3, 8)), expectClose()},
       {send(bytesOf("RFB 003")), test::pause(300ms), send(bytesOf(".008\n")), expectClose()}});
  test::ScriptedVncServer browser({{expectClose()}});
  auto conn = runConnect(server, browser);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            std::string("Security proxying requires RFB protocol version 3.8 , but tenant asked "
                        "for RFB 003") +
                std::string(5, '\0'));
  EXPECT_THAT(test::LogCapture::Get().since(mark),
              HasSubstr("Incorrect read from socket, wanted 12 bytes but got 7. Socket returned"));
}

TEST_F(ConnectTest, FailsOnAnUnreadableCaBundle) {
  // With the CA path pointing at a missing file, Connect fails when it sets up TLS after the
  // server acknowledged sub-type 260. The error names the path and the system's message.
  conf::Conf.AppInfo.TLSCaCerts = (pki_dir_->path() / "missing-ca.pem").string();
  test::ScriptedVncServer server(
      {with(vencryptOpening(), {send({0, 2}), expect({0, 2}), send({0}), send({1, 0, 0, 1, 4}),
                                expect({0, 0, 1, 4}), send({1}), expectClose()}),
       probe({VENCRYPT})});
  test::ScriptedVncServer browser({with(browserTakingNone(), {expectClose()})});
  auto conn = runConnect(server, browser);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), StartsWith("open "));
  EXPECT_THAT(conn.error().message(), EndsWith("missing-ca.pem: No such file or directory"));
}

// The server's certificate comes from a second CA the client does not trust. Connect still
// succeeds, so the verification failure surfaces on the first read through the returned
// connection.
TEST_F(ConnectTest, TlsHandshakeFailsAgainstAServerFromAnotherCa) {
  test::TempDir other_dir;
  auto other = test::MakeTestPki(other_dir.path(), "vnc-other-ca");
  test::ScriptedVncServer server(
      {with(vencryptOpening(), {send({0, 2}), expect({0, 2}), send({0}), send({1, 0, 0, 1, 4}),
                                expect({0, 0, 1, 4}), send({1}), test::startTls()}),
       probe({VENCRYPT})},
      {other.serverCert(), other.serverKey(), "", false});
  test::ScriptedVncServer browser({with(browserTakingNone(), {expectClose()})});
  std::string read_error;
  auto conn = runConnect(server, browser, [&](ByteConn& tls) -> net::awaitable<void> {
    std::uint8_t byte[1];
    auto n = co_await tls.readSome(byte);
    if (!n) read_error = n.error().message();
  });
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_THAT(read_error, HasSubstr("certificate verify failed"));
}

// A server that hangs up at any point of the exchange makes Connect fail, never hang or crash.
TEST_F(ConnectTest, FailsWhenTheServerHangsUpAtAnyStep) {
  // The complete exchange up to the server reading the proxy's sub-type choice. Each round keeps
  // the first cut steps and hangs up there, from right after accept up to just before the last
  // expect.
  const std::vector<Step> full =
      with(vencryptOpening(),
           {send({0, 2}), expect({0, 2}), send({0}), send({1, 0, 0, 1, 4}), expect({0, 0, 1, 4})});
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<Step> truncated(full.begin(), full.begin() + static_cast<long>(cut));
    truncated.push_back(hangUp());
    test::ScriptedVncServer server({truncated, probe({VENCRYPT})});
    // The browser holds its side open, so only the server's hang-up can end Connect.
    test::ScriptedVncServer browser({with(browserTakingNone(), {test::hold()})});
    auto conn = runConnect(server, browser);
    EXPECT_FALSE(conn);
  }
}

// Four-byte items decode as signed big-endian: 0,0,1,4 is 260 and ff ff ff fe is -2. Byte items
// come through as themselves, and a count of 0 reads nothing. An unsupported element type fails
// with a message naming that type.
TEST(ReceiveN, DecodesBigEndianItems) {
  test::ScriptedVncServer server(
      {{send({0, 0, 1, 4, 0xff, 0xff, 0xff, 0xfe, 7, 8}), expectClose()}});
  net::io_context io;
  std::vector<std::int32_t> sub_types;
  std::vector<std::uint8_t> bytes;
  std::vector<double> unsupported;
  Result<void> odd;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto conn = co_await Dial(server.address(), 5s);
        if (!conn) co_return;
        co_await receiveN(**conn, sub_types, 2);
        co_await receiveN(**conn, bytes, 0);
        co_await receiveN(**conn, bytes, 2);
        odd = co_await receiveN(**conn, unsupported, 1);
      },
      net::detached);
  io.run();
  EXPECT_EQ(sub_types, (std::vector<std::int32_t>{260, -2}));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{7, 8}));
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().message(), StartsWith("unrecognized data type std::vector<double"));
}

}  // namespace
}  // namespace gw::proxy
