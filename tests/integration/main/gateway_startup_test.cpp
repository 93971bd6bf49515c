// The real binary: start-up order, stops on bad configuration, the listener and its routes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/gateway_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace gw::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// A 32-digit hex key decodes to 16 bytes. The key cases cut it to 30 digits, which is 15 bytes and
// gives "invalid key size 15", and to 31 digits, which is refused as odd length.
constexpr std::string_view kKey = "0123456789abcdeffedcba9876543210";

// Builds a whole HTTP/1.1 request with an empty body and Connection: close, so the server is asked
// to end the connection after one reply. The method argument lets the same request go out as POST
// or HEAD.
std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// If the reply has no CRLF, find returns npos and substr returns the whole reply.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// If there is no blank line, for example when the connection closed without an answer, this
// returns an empty string rather than throwing.
std::string body(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Each test gets its own temporary log directory and a free port, and config() points the gateway
// at both.
class GatewayStartup : public ::testing::Test {
 protected:
  // The trailing slash matters: the start-up lines are expected to print the directory with it.
  std::string logDir() const { return logs_ / "svc/"; }
  // Lines in extra_app_info must be indented two spaces to stay under AppInfo. tail comes after
  // them, so top-level sections such as Identity go there. rotate_size is handed to LogSettings.
  std::string config(std::string_view extra_app_info = "", std::string_view tail = "",
                     int rotate_size = 10) const {
    return "AppInfo:\n  Port: " + std::to_string(port_) + "\n" +
           LogSettings(logDir(), "debug", rotate_size) + std::string(extra_app_info) +
           std::string(tail);
  }
  // Reads the log as it is now; a rotation leaves only what was written since.
  std::string logFile() const { return ReadFile(logDir() + "harlune-vnc.log"); }

  TempDir logs_;
  std::uint16_t port_ = FreePort();
};

// Every case must exit non-zero, print exactly the given standard error, never print the start
// line and never open the port.
TEST_F(GatewayStartup, StopsOnBadConfigurationBeforeListening) {
  struct Case {
    std::string name;
    std::optional<std::string> yaml;
    std::string err;  // the whole of standard error
  };
  // With EnabledSecret set, the key and the Identity password are checked, so the cases below
  // reach key and password errors.
  const std::string secret = "  EnabledSecret: true\n";
  // A hex password, so the key cases fail on the key rather than on the password.
  const std::string password = "Identity:\n  Password: 681724659AD7369F15415D6FA097077E\n";
  // The cases fail at different checks: the file, the log settings, the YAML syntax, a field type,
  // the key, the password and the log level. The last case shows that "INFO" in capitals is
  // refused.
  const Case cases[] = {
      {"missing file", std::nullopt,
       "get app failed:open /etc/app.yml: No such file or directory \n"
       "open /etc/app.yml: No such file or directory\n"},
      {"empty file", "",
       "LogDir is empty;Level is empty;LogRotateSize is empty;LogSaveDays is empty;\n"},
      {"some log settings", "AppInfo:\n  LogDir: /tmp/x/\n  LogRotateSize: 1\n",
       "Level is empty;LogSaveDays is empty;\n"},
      {"malformed yaml", "AppInfo: [\n", ""},
      {"type error", config("  TLS: maybe\n"),
       "yaml: unmarshal errors:\n  line 7: cannot unmarshal !!str `maybe` into bool\n"},
      {"no key", config(secret, password),
       "please set 128bit String type EncryptKey in ConfigMap\n"},
      {"short key",
       config(secret + "  EncryptKey: " + std::string(kKey.substr(0, 30)) + "\n", password),
       "sm4: invalid key size 15\n"},
      {"odd key",
       config(secret + "  EncryptKey: " + std::string(kKey.substr(0, 31)) + "\n", password),
       "Decode key to []byte err due to: encoding/hex: odd length hex string\n"
       "encoding/hex: odd length hex string\n"},
      {"password not hex",
       config(secret + "  EncryptKey: " + std::string(kKey) + "\n",
              "Identity:\n  Password: hunter2\n"),
       "Decode chiperText to []byte err due to: encoding/hex: invalid byte: U+0068 'h'\n"
       "encoding/hex: invalid byte: U+0068 'h'\n"},
      {"empty password", config(secret + "  EncryptKey: " + std::string(kKey) + "\n"),
       "sm4: cipher text is empty\n"},
      {"level in capitals", "AppInfo:\n  Port: 1\n" + LogSettings(logDir(), "INFO"),
       "not invalid log level.\n"},
  };
  // Each case runs its own process. The missing-file case writes no file, and its expected error
  // shows the gateway falling back to /etc/app.yml.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gateway(c.yaml);
    gateway.start();
    auto status = gateway.waitExit();
    // An empty status stops this case before it is dereferenced.
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // Only the prefix of the YAML parser's message is pinned, not its wording.
    if (c.name == "malformed yaml") {
      EXPECT_THAT(gateway.err(), StartsWith("yaml: "));
    } else {
      EXPECT_EQ(gateway.err(), c.err);
    }
    EXPECT_THAT(gateway.out(), Not(HasSubstr("start success")));
    // The closed port shows that each failure came before the listener.
    EXPECT_FALSE(PortOpen(port_));
  }
}

// The first run creates the directory and the file. The second finds the directory and prints a
// shorter head with no create line.
TEST_F(GatewayStartup, FirstAndSecondStartSetUpTheLog) {
  // Matches a timestamp with milliseconds and either Z or a ±hhmm offset, the tab-separated level,
  // a bracketed number, the source location and the start message with this port. regex_match
  // needs the whole string to match, so exactly one line may follow.
  const std::regex first_line(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d{4})\tINFO\t\\[\\d+\\]\t"
      "\\[main/main\\.cpp:\\d+\\]\tharlune vnc proxy start success \\^ - \\^  websocket port: " +
      std::to_string(port_) + "\n");
  const std::string path = logDir() + "harlune-vnc.log";
  {
    // Scoped so that this process is destroyed before the second one starts on the same port and
    // log directory.
    GatewayProcess gateway(config());
    gateway.start();
    ASSERT_TRUE(gateway.waitListening(port_)) << gateway.out() << gateway.err();
    std::string expected_head = "Log directory was created successfully: " + logDir() +
                                "\nfilepath:" + path + "\nCreate file:" + path + " successful.";
    std::string out = gateway.out();
    ASSERT_THAT(out, StartsWith(expected_head));
    // After the head, what is left of standard output must be the single start line.
    EXPECT_TRUE(std::regex_match(out.substr(expected_head.size()), first_line)) << out;
    EXPECT_TRUE(std::regex_match(logFile(), first_line)) << logFile();
  }
  // Same configuration, so this run finds the directory the first run left behind.
  GatewayProcess again(config());
  again.start();
  ASSERT_TRUE(again.waitListening(port_)) << again.out() << again.err();
  std::string expected_head =
      "The directory already exists : " + logDir() + "\nfilepath:" + path + "\n";
  std::string out = again.out();
  ASSERT_THAT(out, StartsWith(expected_head));
  EXPECT_TRUE(std::regex_match(out.substr(expected_head.size()), first_line)) << out;
}

TEST_F(GatewayStartup, AnswersHealthNotFoundAndRedirects) {
  GatewayProcess gateway(config());
  gateway.start();
  ASSERT_TRUE(gateway.waitListening(port_)) << gateway.out() << gateway.err();

  // /health answers "ok" to GET and to POST alike.
  for (std::string_view method : {"GET", "POST"}) {
    auto reply = RawExchange(port_, get("/health", method));
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(reply), "ok");
  }
  // Only the exact path /health is served: the root, a trailing slash and any other path get 404
  // with an empty body. The last target carries secrets that are later checked to be masked.
  for (std::string_view target :
       {"/", "/index.html", "/ws/", "/health/", "/ssh/x?token=tok-secret&pwd=pw-secret&a=b"}) {
    SCOPED_TRACE(target);
    auto reply = RawExchange(port_, get(target));
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body(reply), "");
  }
  // HEAD reports the length of "ok", which is 2, but sends no body.
  auto head = RawExchange(port_, get("/health", "HEAD"));
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 2\r\n"));
  EXPECT_EQ(body(head), "");

  // A doubled slash is redirected to the cleaned path, and the query string is kept.
  auto redirect = RawExchange(port_, get("//health?x=1"));
  EXPECT_EQ(statusLine(redirect), "HTTP/1.1 301 Moved Permanently");
  EXPECT_THAT(redirect, HasSubstr("\r\nLocation: /health?x=1\r\n"));
  // Dot segments are cleaned by a redirect too.
  EXPECT_EQ(statusLine(RawExchange(port_, get("/a/../health"))), "HTTP/1.1 301 Moved Permanently");

  // Hostile requests get an error or a closed connection, and the server goes on.
  for (std::string_view garbage : {"\x16\x03\x01\x02\x00garbage\r\n\r\n", "GET\r\n\r\n",
                                   "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"}) {
    auto reply = RawExchange(port_, garbage);
    EXPECT_THAT(reply, Not(HasSubstr("200 OK")));
  }
  // After the garbage the same server still answers.
  EXPECT_EQ(body(RawExchange(port_, get("/health"))), "ok");

  // Waiting for the last 404 to reach standard output means the requests before it have been
  // handled when the log is read.
  ASSERT_TRUE(gateway.waitForStdout("vnc request path:[/ssh/x"));
  std::string log = logFile();
  std::string health_line = "\turi:/health; method:GET; path:/health\n";
  std::size_t health_lines = 0;
  // Searching again from at + 1 counts each occurrence once and always moves forward.
  for (auto at = log.find(health_line); at != std::string::npos;
       at = log.find(health_line, at + 1)) {
    ++health_lines;
  }
  EXPECT_EQ(health_lines, 4u) << log;
  EXPECT_THAT(log, HasSubstr("\tDEBUG\t"));
  EXPECT_THAT(log, HasSubstr("\tWARN\t"));
  EXPECT_THAT(log, HasSubstr("]\tvnc request path:[/] not supported\n"));
  EXPECT_THAT(log, HasSubstr("]\tvnc request path:[/health/] not supported\n"));
  // The values of token and pwd are masked with ***, while other parameters such as a=b stay
  // readable.
  EXPECT_THAT(log, HasSubstr("vnc request path:[/ssh/x?token=***&pwd=***&a=b] not supported"));
  // Neither the log file nor standard output may hold the secret values.
  for (const std::string& text : {log, gateway.out()}) {
    EXPECT_THAT(text, Not(HasSubstr("tok-secret")));
    EXPECT_THAT(text, Not(HasSubstr("pw-secret")));
  }
}

// A bind or certificate failure comes after the start line, goes to standard output and ends the
// process with status 1.
TEST_F(GatewayStartup, ListenerFailuresGoToStandardOutputWithStatusOne) {
  // The port is taken by a listener of this test.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Turning IPV6_V6ONLY off makes this socket hold the IPv4 port as well, so the gateway's bind
  // fails whichever family it uses.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // A zeroed address is the IPv6 any-address.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  {
    GatewayProcess gateway(config());
    gateway.start();
    // The exit status is 1 even though the start line has already been printed.
    EXPECT_EQ(gateway.waitExit(), 1);
    std::string out = gateway.out();
    EXPECT_THAT(out, HasSubstr("harlune vnc proxy start success ^ - ^  websocket port: " +
                               std::to_string(port_) + "\n"));
    // The bind error is the last line of standard output.
    EXPECT_THAT(out, EndsWith("bind: Address already in use\n"));
  }
  ::close(fd);

  // The port is free again here, so this run fails only on the missing certificate file.
  GatewayProcess no_cert(
      config("  TLS: true\n  ServerCert: /nonexistent/cert.pem\n"
             "  ServerKey: /nonexistent/key.pem\n"));
  no_cert.start();
  EXPECT_EQ(no_cert.waitExit(), 1);
  EXPECT_THAT(no_cert.out(), HasSubstr("start success"));
  EXPECT_THAT(no_cert.out(), EndsWith("open /nonexistent/cert.pem: No such file or directory\n"));
  // The certificate error appears on standard output only.
  EXPECT_THAT(no_cert.err(), Not(HasSubstr("open /nonexistent")));
}

TEST_F(GatewayStartup, ServesHttpsWithItsCertificate) {
  // The PKI lives under the test's log directory and is removed with it.
  auto pki = MakeTestPki(logs_ / "pki");
  GatewayProcess gateway(config("  TLS: true\n  ServerCert: " + pki.serverCert() +
                                "\n  ServerKey: " + pki.serverKey() + "\n"));
  gateway.start();
  ASSERT_TRUE(gateway.waitListening(port_)) << gateway.out() << gateway.err();
  auto reply = RawExchange(port_, get("/health"), /*tls=*/true);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(reply), "ok");
  // Plain HTTP on the HTTPS port gets no HTTP answer.
  EXPECT_THAT(RawExchange(port_, get("/health")), Not(HasSubstr("200 OK")));
  // A plain request does not break the TLS listener: the next TLS request is still served.
  EXPECT_EQ(body(RawExchange(port_, get("/health"), true)), "ok");
}

TEST_F(GatewayStartup, RotatesAndCompressesItsLog) {
  // LogCompress is an AppInfo line, and rotate_size 1 makes the rotation limit small enough to
  // reach by sending requests.
  GatewayProcess gateway(config("  LogCompress: true\n", "", /*rotate_size=*/1));
  gateway.start();
  ASSERT_TRUE(gateway.waitListening(port_)) << gateway.out() << gateway.err();
  // Each 404 logs its path: about 150 requests of 7 KiB pass the 1 MiB limit.
  std::string long_path = "/" + std::string(7000, 'x');
  // A finished compression leaves the .gz alone: its plain backup is removed afterwards.
  auto gz_backup = [&]() -> std::optional<fs::path> {
    for (const auto& entry : fs::directory_iterator(logDir())) {
      auto plain = entry.path();
      // replace_extension changes the copy held in plain, not the entry. It turns "x.log.gz" into
      // "x.log", so a .gz whose plain backup is gone counts as finished.
      if (plain.extension() == ".gz" && !fs::exists(plain.replace_extension())) {
        return entry.path();
      }
    }
    return std::nullopt;
  };
  // Sends at most 400 long requests and stops as soon as a finished backup appears.
  for (int i = 0; i < 400 && !gz_backup(); ++i) {
    RawExchange(port_, get(long_path));
  }
  // Then waits for compression to finish: at most 2000 × 5 ms, which is 10 s.
  for (int i = 0; i < 2000 && !gz_backup(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto backup = gz_backup();
  ASSERT_TRUE(backup);
  EXPECT_THAT(backup->filename().string(),
              ::testing::MatchesRegex("harlune-vnc-[0-9]{8}-[0-9]{6}.*\\.log\\.gz"));
  // gzip -t tests the archive's integrity and exits 0 when it is sound. The path is in single
  // quotes so the shell takes it as one word.
  std::string check = "gzip -t '" + backup->string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // After rotation the live log is at most 1u << 20 bytes, which is 1 MiB.
  EXPECT_LE(fs::file_size(logDir() + "harlune-vnc.log"), 1u << 20);
}

}  // namespace
}  // namespace gw::test
