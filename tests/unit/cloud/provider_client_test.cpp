/*
 * Tests ProviderClient.Request against a fake identity server that records each request and
 * answers from scripts or handlers. The fixture turns on the token lock and sends through send,
 * which resolves a path on the fake. Cases cover header order and overrides, accepted codes per
 * method, JSON encoding and decoding, option conflicts, transport failures, error contexts, the
 * service-client layer, the single reauthentication retry, throwaway copies, proxies from the
 * environment and cancellation.
 */
#include "cloud/provider_client.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/service_client.hpp"
#include "support/fake_identity.hpp"

namespace gw::cloud {
namespace {

using test::CannedReply;
using test::FakeIdentity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ProviderClientTest : public ::testing::Test {
 protected:
  // The token lock is enabled in the constructor, so every test runs with it.
  ProviderClientTest() { client_.UseTokenLock(); }

  RequestResult send(const std::string& method, const std::string& path, RequestOpts opts = {}) {
    return client_.Request(method, fake_.url(path), opts);
  }

  FakeIdentity fake_;
  ProviderClient client_;
};

TEST_F(ProviderClientTest, HeadersInOrderWithTokenLast) {
  fake_.script("POST", "/r", {CannedReply::Json(201, "{}")});
  client_.SetToken("tok-1");
  client_.UserAgent.Prepend("gateway/1");
  RequestOpts opts;
  // Object keys are serialized in sorted order at every depth, so "a" precedes "b" and "y"
  // precedes "z" whatever the insertion order.
  opts.JSONBody = nlohmann::json{{"b", 1}, {"a", {{"z", nullptr}, {"y", "x"}}}};
  // The lower-case name is sent in canonical form as X-Extra, and the extra Accept replaces the
  // default value instead of adding a second header.
  opts.MoreHeaders = {{"x-extra", "e"}, {"Accept", "text/plain"}};
  ASSERT_TRUE(send("POST", "/r", opts).ok());

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"a":{"y":"x","z":null},"b":1})");
  auto names = seen[0].headerNames();
  // Host and Content-Length come from the HTTP layer; the client's own headers keep their order.
  std::erase_if(names, [](const std::string& n) { return n == "Host" || n == "Content-Length"; });
  // Default headers come first, extra headers next, and the token last.
  EXPECT_THAT(names,
              ElementsAre("Content-Type", "Accept", "User-Agent", "X-Extra", "X-Auth-Token"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), "text/plain");
  // Prepend puts the caller's entry before the library's own user-agent entry, separated by a
  // space.
  EXPECT_EQ(seen[0].header("User-Agent"), "gateway/1 nimbostrava/2.0.0");
  EXPECT_EQ(seen[0].header("X-Auth-Token"), "tok-1");
}

// An empty value in MoreHeaders drops that header. For X-Auth-Token this holds only while the
// client has no token: after SetToken the token header is sent anyway.
TEST_F(ProviderClientTest, EmptyMoreHeaderRemovesOnlyWhileNoToken) {
  fake_.script("GET", "/r", {CannedReply::Json(200, "{}")});
  RequestOpts opts;
  opts.MoreHeaders = {{"X-Auth-Token", ""}, {"Accept", ""}};
  ASSERT_TRUE(send("GET", "/r", opts).ok());
  client_.SetToken("tok-1");
  ASSERT_TRUE(send("GET", "/r", opts).ok());

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].hasHeader("X-Auth-Token"));
  EXPECT_FALSE(seen[0].hasHeader("Accept"));
  // A GET without a body carries no Content-Type.
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
  EXPECT_EQ(seen[0].header("User-Agent"), "nimbostrava/2.0.0");
  EXPECT_EQ(seen[1].header("X-Auth-Token"), "tok-1");
}

TEST_F(ProviderClientTest, DefaultAcceptedCodesPerMethod) {
  struct Case {
    std::string method;
    int status;
    bool ok;
  };
  // With no OkCodes, success depends on the method: POST and DELETE refuse 200, PATCH refuses 201,
  // and OPTIONS accepts not even 200.
  const Case cases[] = {
      {"GET", 200, true},    {"GET", 201, false},   {"HEAD", 200, true},    {"POST", 201, true},
      {"POST", 202, true},   {"POST", 200, false},  {"PUT", 202, true},     {"PATCH", 204, true},
      {"PATCH", 201, false}, {"DELETE", 204, true}, {"DELETE", 200, false}, {"OPTIONS", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    fake_.script(c.method, "/codes", {CannedReply{c.status, {}, {}}});
    auto result = send(c.method, "/codes");
    EXPECT_EQ(result.ok(), c.ok);
    // The response is kept even when its status is refused.
    EXPECT_TRUE(result.Response.has_value());
  }
}

TEST_F(ProviderClientTest, UnexpectedCodeNamesExpectedMethodURLAndBody) {
  fake_.script("POST", "/r", {CannedReply::Json(200, R"({"weird":true})")});
  auto result = send("POST", "/r");
  ASSERT_TRUE(result.Err);
  EXPECT_TRUE(Is(*result.Err, ErrorKind::UnexpectedResponseCode));
  // The message lists the codes expected for POST in brackets, then the method and URL, the actual
  // code, and the response body on a new line.
  EXPECT_EQ(result.Err->message(), "Expected HTTP response code [201 202] when accessing [POST " +
                                       fake_.url("/r") +
                                       "], but got 200 instead\n{\"weird\":true}");
}

TEST_F(ProviderClientTest, JsonResponseDecoding) {
  fake_.script("GET", "/no-content", {CannedReply{204, {}, {}}});
  fake_.script("GET", "/empty", {CannedReply{200, {}, {}}});
  fake_.script("GET", "/html",
               {CannedReply{200, {{"Content-Type", "text/html"}}, "<html>oops</html>"}});
  fake_.script("GET", "/json", {CannedReply::Json(200, R"( {"a":1} trailing)")});

  // The sentinel string shows whether decoding wrote to the target.
  nlohmann::json into = "untouched";
  RequestOpts opts;
  opts.JSONResponse = &into;
  opts.OkCodes = std::vector<int>{200, 204};
  // A 204 and an empty 200 body both succeed without touching the target.
  EXPECT_TRUE(send("GET", "/no-content", opts).ok());
  EXPECT_EQ(into, "untouched");
  EXPECT_TRUE(send("GET", "/empty", opts).ok());
  EXPECT_EQ(into, "untouched");

  auto html = send("GET", "/html", opts);
  ASSERT_TRUE(html.Err);
  // A body that fails to parse turns the whole result into an error with no Response attached.
  EXPECT_FALSE(html.Response.has_value());
  EXPECT_THAT(html.Err->message(), HasSubstr("parse error"));

  // One value is decoded; what follows it is not read.
  EXPECT_TRUE(send("GET", "/json", opts).ok());
  EXPECT_EQ(into, (nlohmann::json{{"a", 1}}));
}

TEST_F(ProviderClientTest, KeepResponseBodyHandsBytesOver) {
  fake_.script("GET", "/r", {CannedReply{200, {}, "raw bytes"}});
  RequestOpts keep;
  keep.KeepResponseBody = true;
  auto kept = send("GET", "/r", keep);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.Response->Body, "raw bytes");
  // Without KeepResponseBody the body is consumed, so Response->Body is empty.
  auto dropped = send("GET", "/r");
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped.Response->Body, "");
}

TEST_F(ProviderClientTest, ConflictingOptionsFailBeforeSending) {
  RequestOpts both;
  both.JSONBody = nlohmann::json::object();
  both.RawBody = "x";
  EXPECT_EQ(send("POST", "/r", both).Err->message(),
            "please provide only one of JSONBody or RawBody to nimbostrava.Request()");
  nlohmann::json into;
  RequestOpts keep;
  keep.KeepResponseBody = true;
  keep.JSONResponse = &into;
  EXPECT_EQ(send("GET", "/r", keep).Err->message(),
            "cannot use KeepResponseBody when JSONResponse is not nil");
  // Both conflicts are caught before any connection is made, so the fake records nothing.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ProviderClientTest, MalformedRequestsAndTransportErrorsAreErrors) {
  RequestOpts opts;
  // A malformed URL, an unsupported scheme and an invalid method each fail with an error that
  // names the problem.
  EXPECT_THAT(client_.Request("GET", "not a url", opts).Err->message(), HasSubstr("not a url"));
  EXPECT_THAT(client_.Request("GET", "ftp://127.0.0.1/", opts).Err->message(),
              HasSubstr("unsupported protocol scheme"));
  EXPECT_THAT(client_.Request("BAD METHOD", fake_.url("/"), opts).Err->message(),
              HasSubstr("invalid method"));
  // A port nobody listens on: the fake's port after it is gone.
  std::string dead;
  {
    // The fake is destroyed at the end of the block, so nothing listens on its port when the
    // request is made.
    FakeIdentity gone;
    dead = gone.url("/");
  }
  auto refused = client_.Request("GET", dead, opts);
  ASSERT_TRUE(refused.Err);
  EXPECT_FALSE(refused.Response.has_value());
  // A refused connection has no Response, and its error names the URL.
  EXPECT_THAT(refused.Err->message(), HasSubstr(dead));
}

TEST_F(ProviderClientTest, ErrorContextConvertsItsStatusOnly) {
  fake_.script("GET", "/gone", {CannedReply{404, {}, "nope"}});
  fake_.script("GET", "/bad", {CannedReply{400, {}, "bad"}});
  auto context = std::make_shared<StatusErrorContext>();
  // The converter receives the unexpected-code details, and its return value replaces the error;
  // the 400 has no converter and keeps its default kind.
  context->Error404 = [](const ErrUnexpectedResponseCode& r) {
    return Error("converted " + r.Method + " " + std::to_string(r.Actual) + " " + r.Body);
  };
  RequestOpts opts;
  opts.ErrorContext = context;
  auto gone = send("GET", "/gone", opts);
  EXPECT_EQ(gone.Err->message(), "converted GET 404 nope");
  EXPECT_TRUE(gone.Response.has_value());
  EXPECT_TRUE(Is(*send("GET", "/bad", opts).Err, ErrorKind::Default400));
}

// Service MoreHeaders override request headers of the same name regardless of case. Microversion
// adds both a compute-specific header and the generic header prefixed with the service type.
TEST_F(ProviderClientTest, ServiceHeadersWinAndMicroversionHeaderIsSet) {
  fake_.script("GET", "/svc/servers", {CannedReply::Json(200, "{}")});
  ServiceClient service;
  service.ProviderClient = &client_;
  service.Endpoint = fake_.url("/svc/");
  service.Type = "compute";
  service.Microversion = "2.79";
  service.MoreHeaders = {{"X-Shared", "service"}};
  RequestOpts opts;
  opts.MoreHeaders = {{"x-shared", "request"}};
  nlohmann::json into;
  ASSERT_TRUE(service.Get(service.ServiceURL({"servers"}), &into, opts).ok());
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Shared"), "service");
  EXPECT_EQ(seen[0].header("X-OpenStack-Nova-API-Version"), "2.79");
  EXPECT_EQ(seen[0].header("OpenStack-API-Version"), "compute 2.79");
}

TEST_F(ProviderClientTest, ReauthenticatesOnceThenRepeats) {
  // The handler refuses every token but "fresh": the first send gets 401, the routine swaps the
  // token, and the repeat succeeds, giving two requests and one call.
  fake_.handle("GET", "/r", [](const test::RecordedRequest& r) {
    return r.header("X-Auth-Token") == "fresh" ? CannedReply::Json(200, "{}")
                                               : CannedReply::Json(401, "{}");
  });
  client_.SetToken("stale");
  int calls = 0;
  client_.ReauthFunc = [&]() -> gw::Result<void> {
    ++calls;
    client_.SetToken("fresh");
    return {};
  };
  EXPECT_TRUE(send("GET", "/r").ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(ProviderClientTest, ReauthenticationFailures) {
  fake_.script("GET", "/r", {CannedReply::Json(401, "{}")});
  client_.SetToken("stale");
  // The repeat meets 401 again.
  client_.ReauthFunc = [&]() -> gw::Result<void> {
    client_.SetToken("still-bad");
    return {};
  };
  auto again = send("GET", "/r");
  EXPECT_EQ(
      again.Err->message(),
      "Successfully re-authenticated, but got error executing request: Authentication failed");
  // The repeat's failure is wrapped and tagged with its own kind, and no Response is returned.
  EXPECT_TRUE(Is(*again.Err, ErrorKind::ErrorAfterReauthentication));
  EXPECT_FALSE(again.Response.has_value());

  // The re-authentication itself fails: its own error is not kept.
  client_.ReauthFunc = []() -> gw::Result<void> { return Fail("identity down"); };
  // The message wraps the original 401 failure, whose expected codes for GET are [200].
  auto unable = send("GET", "/r");
  EXPECT_THAT(
      unable.Err->message(),
      ::testing::StartsWith("Unable to re-authenticate: Expected HTTP response code [200]"));
  EXPECT_TRUE(Is(*unable.Err, ErrorKind::UnableToReauthenticate));

  // Without a routine a 401 is just "Authentication failed".
  client_.ReauthFunc = nullptr;
  EXPECT_EQ(send("GET", "/r").Err->message(), "Authentication failed");
}

TEST_F(ProviderClientTest, ChangedTokenSkipsTheRoutine) {
  client_.SetToken("new");
  int calls = 0;
  client_.ReauthFunc = [&]() -> gw::Result<void> {
    ++calls;
    return {};
  };
  // A request sent with an older token finds the token already renewed.
  EXPECT_TRUE(client_.Reauthenticate("old"));
  EXPECT_EQ(calls, 0);
  // When the passed token equals the current one, the routine runs.
  EXPECT_TRUE(client_.Reauthenticate("new"));
  EXPECT_EQ(calls, 1);
}

TEST_F(ProviderClientTest, ThrowawayCopySendsNoTokenAndCopiesBack) {
  client_.SetToken("mine");
  ProviderClient copy = client_;
  copy.SetThrowaway(true);
  // A throwaway copy sends no authentication headers, and marking the copy leaves the original
  // unmarked.
  EXPECT_TRUE(copy.AuthenticatedHeaders().empty());
  EXPECT_FALSE(client_.IsThrowaway());
  copy.SetToken("renewed");
  // CopyTokenFrom pulls the copy's renewed token back, and the original's headers follow it.
  client_.CopyTokenFrom(copy);
  EXPECT_EQ(client_.Token(), "renewed");
  EXPECT_EQ(client_.AuthenticatedHeaders().at("X-Auth-Token"), "renewed");
}

TEST_F(ProviderClientTest, EnvironmentProxyIsUsedExceptForLoopback) {
  // The fake plays the proxy: a request for another host arrives in absolute form.
  fake_.script("GET", "http://identity.test/v3/", {CannedReply::Json(200, "{}")});
  fake_.script("GET", "/direct", {CannedReply::Json(200, "{}")});
  ::setenv("HTTP_PROXY", fake_.url("").c_str(), 1);
  RequestOpts opts;
  auto proxied = client_.Request("GET", "http://identity.test/v3/", opts);
  auto direct = send("GET", "/direct");
  ::unsetenv("HTTP_PROXY");
  EXPECT_TRUE(proxied.ok());
  EXPECT_TRUE(direct.ok());
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The proxied request arrives with an absolute target; the loopback one carries only its path.
  EXPECT_EQ(seen[0].target, "http://identity.test/v3/");
  EXPECT_EQ(seen[1].target, "/direct");
}

TEST_F(ProviderClientTest, CancelledContextEndsTheRequest) {
  fake_.holdUntil("GET", "/slow", 2);
  fake_.script("GET", "/slow", {CannedReply::Json(200, "{}")});
  std::stop_source stop;
  client_.Context = stop.get_token();
  // Stop is requested before sending, so the request ends with a cancellation error instead of a
  // reply.
  stop.request_stop();
  auto result = send("GET", "/slow");
  ASSERT_TRUE(result.Err);
  EXPECT_THAT(result.Err->message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace gw::cloud
