/*
 * Checks how the gateway looks up a VNC backend from the cloud API server. DecodeJsonResult turns
 * a reply body into a code, a message and address data, and VncInfoUrl builds the per-instance
 * URL. getVncInfo runs the whole request against a fake HTTP server. The first two are table tests
 * over plain strings; the last spawns the coroutine on an io_context and collects its result
 * through a future.
 */
#include "main/vnc_backend.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "conf/app_config.hpp"
#include "support/fake_identity.hpp"

namespace gw::main {
namespace {

// Field names match regardless of case, so CODE, Data, ADDRESS and Port all decode. Unknown fields
// such as extra are ignored. Null or absent fields leave zero and empty strings, so even an empty
// object decodes successfully.
TEST(VncBackend, DecodesTheApiReply) {
  struct Case {
    std::string_view body;
    std::int64_t code;
    std::string_view message;
    std::string_view address;
    std::string_view port;
  };
  const Case cases[] = {
      {R"({"code":200,"message":"","data":{"address":"10.0.0.5","port":"5901"}})", 200, "",
       "10.0.0.5", "5901"},
      {R"({"CODE":200,"Data":{"ADDRESS":"h","Port":"1"},"extra":[1]})", 200, "", "h", "1"},
      {R"({"code":404,"message":"instance not found"})", 404, "instance not found", "", ""},
      {R"({"code":null,"message":null,"data":null})", 0, "", "", ""},
      {R"({})", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = DecodeJsonResult(c.body);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Code, c.code);
    EXPECT_EQ(result->Message, c.message);
    EXPECT_EQ(result->Data.Address, c.address);
    EXPECT_EQ(result->Data.Port, c.port);
  }
}

// Each type mismatch names the JSON type found, the dotted field path and the Go-style expected
// type. For a top-level array the path is empty, which is why the message has two spaces. A body
// that is not JSON at all, including an empty or truncated one, gets one fixed message.
TEST(VncBackend, RefusesRepliesOfTheWrongShape) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"code":200,"data":{"address":"h","port":5901}})",
       "json: cannot unmarshal number into field data.port of type string"},
      {R"({"code":"200"})", "json: cannot unmarshal string into field code of type int"},
      {R"({"code":200.5})", "json: cannot unmarshal number into field code of type int"},
      {R"({"code":200,"data":"h:1"})",
       "json: cannot unmarshal string into field data of type VncInfo"},
      {R"({"message":7})", "json: cannot unmarshal number into field message of type string"},
      {R"([1,2])", "json: cannot unmarshal array into field  of type JsonResult"},
      {"<html><body>502 Bad Gateway</body></html>", "invalid JSON in the API server's reply"},
      {"", "invalid JSON in the API server's reply"},
      {R"({"code":200)", "invalid JSON in the API server's reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = DecodeJsonResult(c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// The instance id is percent-encoded as a single path segment: '/', '?', '#', space and '%' itself
// are escaped. A lone '..' becomes %2E%2E so it cannot climb a level, while a dot inside a name
// stays. The API server must be a bare host, bracketed IPv6 allowed, with an optional numeric
// port. Empty hosts, paths, userinfo and non-numeric ports are refused.
TEST(VncBackend, InstanceIdIsOnePathSegment) {
  struct Case {
    std::string_view api_server;
    std::string_view instance_id;
    std::string_view url;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8774", "i-1", "http://127.0.0.1:8774/instances/i-1/vnc"},
      {"api.cloud", "a/b", "http://api.cloud/instances/a%2Fb/vnc"},
      {"api.cloud", "x?y#z w", "http://api.cloud/instances/x%3Fy%23z%20w/vnc"},
      {"api.cloud", "..", "http://api.cloud/instances/%2E%2E/vnc"},
      {"api.cloud", "a.b", "http://api.cloud/instances/a.b/vnc"},
      {"api.cloud", "%41", "http://api.cloud/instances/%2541/vnc"},
      {"[::1]:80", "i", "http://[::1]:80/instances/i/vnc"},
      {"", "i", ""},
      {"host/path", "i", ""},
      {"user@host", "i", ""},
      {"host:port", "i", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api_server) + " " + std::string(c.instance_id));
    auto url = VncInfoUrl(c.api_server, c.instance_id);
    if (c.url.empty()) {
      EXPECT_FALSE(url);
    } else {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.url);
    }
  }
}

// The fake only answers the escaped path i%2F1, so a reply at all proves the id was encoded.
// ApiServer is global config and must be set before spawning. The result joins address and port as
// host:port, so "h" and "1" give "h:1". The token travels in X-Auth-Token.
TEST(VncBackend, AsksTheApiServerOnAWorkerThread) {
  test::FakeIdentity api;
  api.script("GET", "/instances/i%2F1/vnc",
             {test::CannedReply::Json(200, R"({"code":200,"data":{"address":"h","port":"1"}})")});
  conf::Conf.AppInfo.ApiServer = "127.0.0.1:" + std::to_string(api.port());
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, getVncInfo("tok", "i/1"), boost::asio::use_future);
  // run returns once the spawned coroutine finishes, so the future is ready and get does not
  // block.
  io.run();
  auto address = done.get();
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_EQ(*address, "h:1");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].header("X-Auth-Token"), "tok");
}

}  // namespace
}  // namespace gw::main
