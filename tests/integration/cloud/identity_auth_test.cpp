/*
 * Tests AuthenticatedClient against a FakeIdentity server, which answers with scripted or
 * handler-built replies and records the requests it receives. The helpers build realistic Identity
 * replies and the gateway's own password options. Each test scripts replies, builds a client, and
 * then checks both the client's result and the exact requests seen. The areas covered are version
 * discovery, the token request's headers and body, catalog look-ups, error messages, token
 * pass-through, and re-authentication shared between threads.
 */
#include "cloud/openstack/client.hpp"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/openstack/endpoint_location.hpp"
#include "support/fake_identity.hpp"

namespace gw::cloud::openstack {
namespace {

using test::CannedReply;
using test::FakeIdentity;
using test::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reply shapes of a real OpenStack Identity service.
std::string versionDocument(const FakeIdentity& fake) {
  // The version document offers a stable v3 whose self link points back at the fake's /v3/, plus a
  // deprecated v2.0. Discovery is expected to pick v3.
  return R"({"versions": {"values": [{"id": "v3.14", "status": "stable", "updated": "2020-04-07T00:00:00Z", "links": [{"rel": "self", "href": ")" +
         fake.url("/v3/") +
         R"("}], "media-types": [{"base": "application/json", "type": "application/vnd.openstack.identity-v3+json"}]}, {"id": "v2.0", "status": "deprecated", "links": [{"rel": "self", "href": ")" +
         fake.url("/v2.0/") + R"("}]}]}})";
}

// The token has no id field, so the token value must come from the X-Subject-Token header. The
// catalog holds one identity service with a public endpoint at the fake and an internal endpoint
// on another host, whose URL lacks a trailing slash.
std::string tokenBody(const FakeIdentity& fake) {
  return R"({"token": {"methods": ["password"], "user": {"domain": {"id": "default", "name": "default"}, "id": "u1", "name": "demo", "password_expires_at": null}, "audit_ids": ["a"], "expires_at": "2030-01-01T00:00:00.000000Z", "issued_at": "2029-12-31T23:00:00.000000Z", "project": {"domain": {"id": "default", "name": "default"}, "id": "p1", "name": "demo"}, "is_domain": false, "roles": [{"id": "r1", "name": "member"}], "catalog": [{"endpoints": [{"id": "e1", "interface": "public", "region_id": "RegionOne", "url": ")" +
         fake.url("/v3/") +
         R"(", "region": "RegionOne"}, {"id": "e2", "interface": "internal", "region_id": "RegionOne", "url": "http://internal.test:5000/v3", "region": "RegionOne"}], "id": "s1", "type": "identity", "name": "keystone"}]}})";
}

// Answers a token request with 201 and the given token in the X-Subject-Token header, on top of
// tokenBody.
CannedReply created(const FakeIdentity& fake, std::string token) {
  return CannedReply::Json(201, tokenBody(fake),
                           {{"X-Subject-Token", std::move(token)}, {"Vary", "X-Auth-Token"}});
}

// Serves both for wrong credentials and for a resource refusing an expired token.
const CannedReply kUnauthorized = CannedReply::Json(
    401,
    R"({"error":{"code":401,"message":"The request you have made requires authentication.","title":"Unauthorized"}})",
    {{"WWW-Authenticate", "Keystone uri=\"http://127.0.0.1/v3\""}});

// The gateway's own options: user, password and project, all in the domain "default".
AuthOptions gatewayOptions(std::string endpoint) {
  AuthOptions o;
  o.IdentityEndpoint = std::move(endpoint);
  o.Username = "demo";
  o.Password = "demo-pw";
  o.TenantName = "demo";
  o.DomainName = "default";
  // The scope names its project and domain and leaves both IDs empty. Only the names therefore
  // appear in the expected request body.
  o.Scope =
      AuthScope{.ProjectID = "", .ProjectName = "demo", .DomainID = "", .DomainName = "default"};
  return o;
}

// Drops Host and Content-Length so that the ordered header checks look only at the other headers.
std::vector<std::string> clientHeaderNames(const RecordedRequest& r) {
  auto names = r.headerNames();
  std::erase_if(names, [](const std::string& n) { return n == "Host" || n == "Content-Length"; });
  return names;
}

class IdentityAuthTest : public ::testing::Test {
 protected:
  FakeIdentity fake_;
};

// The bare endpoint is first asked for its versions, answered 300, and the client then posts to
// the v3 token path. ReauthFunc stays empty because AllowReauth is not set.
TEST_F(IdentityAuthTest, UnversionedEndpointDiscoversV3AndGetsAToken) {
  fake_.script("GET", "/",
               {CannedReply::Json(300, versionDocument(fake_), {{"Location", fake_.url("/v3/")}})});
  fake_.script("POST", "/v3/auth/tokens", {created(fake_, "gAAAA-token")});

  auto client = AuthenticatedClient(gatewayOptions(fake_.url("")));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->Token(), "gAAAA-token");
  EXPECT_FALSE((*client)->ReauthFunc);

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/");
  // ElementsAre also checks the order of the headers.
  EXPECT_THAT(clientHeaderNames(seen[0]), ElementsAre("Accept", "User-Agent"));
  EXPECT_EQ(seen[0].body, "");

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v3/auth/tokens");
  EXPECT_THAT(clientHeaderNames(seen[1]), ElementsAre("Content-Type", "Accept", "User-Agent"));
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].header("User-Agent"), "nimbostrava/2.0.0");
  // Password identity, with the user's domain and the project scope given by name, serialised in
  // exactly this key order.
  EXPECT_EQ(
      seen[1].body,
      R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"default"},"name":"demo","password":"demo-pw"}}},"scope":{"project":{"domain":{"name":"default"},"name":"demo"}}}})");

  // The catalog of the reply is the client's endpoint look-up.
  auto& locate = (*client)->EndpointLocator;
  ASSERT_TRUE(locate);
  // An empty region matches RegionOne, and the public endpoint comes back as the fake's /v3/ URL.
  EXPECT_EQ(*locate({.Type = "identity", .Name = "", .Region = "", .Availability = "public"}),
            fake_.url("/v3/"));
  EXPECT_EQ(
      *locate({.Type = "identity", .Name = "", .Region = "RegionOne", .Availability = "internal"}),
      "http://internal.test:5000/v3/");
  // admin is a valid availability with no matching endpoint in this catalog.
  EXPECT_EQ(locate({.Type = "identity", .Name = "", .Region = "", .Availability = "admin"})
                .error()
                .message(),
            "No suitable endpoint could be found in the service catalog.");
  // private is not a known availability at all, so it gets a different message.
  EXPECT_EQ(locate({.Type = "identity", .Name = "", .Region = "", .Availability = "private"})
                .error()
                .message(),
            "Unexpected availability in endpoint query: private");
}

// Endpoints already ending in a version segment skip the GET, so only two requests happen in this
// test.
TEST_F(IdentityAuthTest, VersionedEndpointsSkipDiscovery) {
  fake_.script("POST", "/identity/v3/auth/tokens", {created(fake_, "tok-v3")});
  auto v3 = AuthenticatedClient(gatewayOptions(fake_.url("/identity/v3")));
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_EQ((*v3)->Token(), "tok-v3");
  // The version segment is cut off: "/identity/v3" leaves "/identity/".
  EXPECT_EQ((*v3)->IdentityBase, fake_.url("/identity/"));

  fake_.script(
      "POST", "/v2.0/tokens",
      {CannedReply::Json(
          200,
          R"({"access": {"token": {"id": "tok-v2", "expires": "2030-01-01T00:00:00Z"}, "serviceCatalog": [{"name": "keystone", "type": "identity", "endpoints": [{"region": "RegionOne", "publicURL": "http://pub.test/v2.0", "internalURL": "http://int.test/v2.0", "adminURL": "http://adm.test/v2.0"}]}]}})")});
  // The v2.0 token request expects 200 and reads the token from access.token.id rather than from a
  // header.
  auto v2 = AuthenticatedClient(gatewayOptions(fake_.url("/v2.0")));
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ((*v2)->Token(), "tok-v2");
  // The v2 catalog's adminURL is returned with a trailing slash added.
  EXPECT_EQ(*(*v2)->EndpointLocator(
                {.Type = "identity", .Name = "", .Region = "", .Availability = "admin"}),
            "http://adm.test/v2.0/");

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/identity/v3/auth/tokens");
  EXPECT_EQ(seen[1].target, "/v2.0/tokens");
  // A password request carries no X-Auth-Token.
  EXPECT_FALSE(seen[1].hasHeader("X-Auth-Token"));
  EXPECT_EQ(
      seen[1].body,
      R"({"auth":{"passwordCredentials":{"password":"demo-pw","username":"demo"},"tenantName":"demo"}})");
}

TEST_F(IdentityAuthTest, DiscoveryGoesToTheBaseCutByThePattern) {
  // "/dev2/" holds "v2/": the base becomes "/de/".
  fake_.script("GET", "/de/", {CannedReply::Json(300, versionDocument(fake_))});
  fake_.script("POST", "/v3/auth/tokens", {created(fake_, "t")});
  ASSERT_TRUE(AuthenticatedClient(gatewayOptions(fake_.url("/dev2/"))));
  // The first recorded request is the discovery GET at the cut base.
  EXPECT_EQ(fake_.requests()[0].target, "/de/");
}

TEST_F(IdentityAuthTest, ReplyWithoutSubjectTokenGivesAnEmptyToken) {
  fake_.script("POST", "/v3/auth/tokens", {CannedReply::Json(201, tokenBody(fake_))});
  auto client = AuthenticatedClient(gatewayOptions(fake_.url("/v3/")));
  ASSERT_TRUE(client) << client.error().message();
  // The 201 body alone is accepted, and the token is empty.
  EXPECT_EQ((*client)->Token(), "");
}

TEST_F(IdentityAuthTest, FailedTokenRequests) {
  struct Case {
    std::string name;
    CannedReply reply;
    std::string message;
  };
  const std::string url = fake_.url("/v3/auth/tokens");
  // 401 maps to "Authentication failed" and 500 to "Internal Server Error". Other codes get a
  // message naming the accepted codes 201 and 202, the method and URL, and then the reply body.
  const std::vector<Case> cases = {
      {"wrong credentials", kUnauthorized, "Authentication failed"},
      {"conflict",
       CannedReply::Json(409, R"({"error":{"code":409,"message":"Conflict","title":"Conflict"}})"),
       "Expected HTTP response code [201 202] when accessing [POST " + url +
           "], but got 409 "
           "instead\n{\"error\":{\"code\":409,\"message\":\"Conflict\",\"title\":\"Conflict\"}}"},
      {"server error", CannedReply::Json(500, R"({"error":{"code":500}})"),
       "Internal Server Error"},
      {"html error page",
       CannedReply{502, {{"Content-Type", "text/html"}}, "<html><body>Bad Gateway</body></html>"},
       "Expected HTTP response code [201 202] when accessing [POST " + url +
           "], but got 502 instead\n<html><body>Bad Gateway</body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.script("POST", "/v3/auth/tokens", {c.reply});
    // The endpoint has no trailing slash, yet the token request still goes to url, which is
    // /v3/auth/tokens.
    auto client = AuthenticatedClient(gatewayOptions(fake_.url("/v3")));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.message);
  }
}

TEST_F(IdentityAuthTest, RepliesThatAreNotTokenDocuments) {
  // Each reply is 201 with a token header but cannot be read as a token document: an HTML body, a
  // token that is a string, or endpoints that are a number.
  const std::vector<CannedReply> replies = {
      CannedReply{
          201, {{"Content-Type", "text/html"}, {"X-Subject-Token", "t"}}, "<html>ok?</html>"},
      CannedReply::Json(201, R"({"token": "not an object"})", {{"X-Subject-Token", "t"}}),
      CannedReply::Json(201, R"({"token": {"catalog": [{"endpoints": 7}]}})",
                        {{"X-Subject-Token", "t"}}),
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body);
    fake_.script("POST", "/v3/auth/tokens", {reply});
    auto client = AuthenticatedClient(gatewayOptions(fake_.url("/v3")));
    ASSERT_FALSE(client);
    EXPECT_FALSE(client.error().message().empty());
  }
  // An empty body counts as an empty catalog.
  fake_.script("POST", "/v3/auth/tokens", {CannedReply{201, {{"X-Subject-Token", "t"}}, ""}});
  auto empty = AuthenticatedClient(gatewayOptions(fake_.url("/v3")));
  ASSERT_TRUE(empty) << empty.error().message();
  // The token still comes from the header.
  EXPECT_EQ((*empty)->Token(), "t");
}

// Both option errors appear only after discovery, and no token POST is sent. The first message is
// about the user's missing domain. Once TenantName is set, the message is about the project
// scope's missing domain.
TEST_F(IdentityAuthTest, OptionErrorsComeAfterDiscoveryAndBeforeTheTokenRequest) {
  fake_.script("GET", "/", {CannedReply::Json(300, versionDocument(fake_))});
  AuthOptions no_domain;
  no_domain.IdentityEndpoint = fake_.url("/");
  no_domain.Username = "demo";
  no_domain.Password = "pw";
  auto failed = AuthenticatedClient(no_domain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "You must provide exactly one of DomainID or DomainName to authenticate by Username");
  no_domain.TenantName = "demo";
  EXPECT_EQ(AuthenticatedClient(no_domain).error().message(),
            "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName");
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // Each of the two calls made exactly one discovery GET.
  EXPECT_EQ(seen[1].method, "GET");
}

TEST_F(IdentityAuthTest, MalformedEndpointsAreErrors) {
  // An unclosed IPv6 bracket, a string with no scheme, an empty string, and a non-HTTP scheme each
  // fail with some message.
  for (std::string endpoint : {"http://[::1", "not a url", "", "ftp://127.0.0.1/v3"}) {
    SCOPED_TRACE(endpoint);
    auto options = gatewayOptions(endpoint);
    auto client = AuthenticatedClient(options);
    ASSERT_FALSE(client);
    EXPECT_FALSE(client.error().message().empty());
  }
}

// With TokenID set, the client does not post a password. It checks the token with a GET on the
// token path, sending it in both X-Subject-Token and X-Auth-Token.
TEST_F(IdentityAuthTest, TokenPassThroughChecksTheToken) {
  fake_.script("GET", "/v3/auth/tokens",
               {CannedReply::Json(200, tokenBody(fake_), {{"X-Subject-Token", "given"}})});
  AuthOptions o;
  o.IdentityEndpoint = fake_.url("/v3/");
  o.TokenID = "given";
  auto client = AuthenticatedClient(o);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->Token(), "given");
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Subject-Token"), "given");
  EXPECT_EQ(seen[0].header("X-Auth-Token"), "given");

  // Re-authentication is refused when there is only a token and no scope to re-authenticate with.
  o.AllowReauth = true;
  EXPECT_EQ(AuthenticatedClient(o).error().message(),
            "cannot use AllowReauth, when the token ID is defined and auth scope is not set");
}

TEST_F(IdentityAuthTest, TwoThreadsMeetingUnauthorizedShareOneReauthentication) {
  // Each token request hands out a new token, which becomes the only one the resource accepts.
  std::mutex mutex;
  int issued = 0;
  std::string valid;
  // Each token request mints "tok-N" under the mutex and makes it the only accepted token.
  fake_.handle("POST", "/v3/auth/tokens", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    valid = "tok-" + std::to_string(++issued);
    return created(fake_, valid);
  });
  fake_.handle("GET", "/v3/resource", [&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    return r.header("X-Auth-Token") == valid ? CannedReply::Json(200, R"({"ok":true})")
                                             : kUnauthorized;
  });
  auto options = gatewayOptions(fake_.url("/v3"));
  options.AllowReauth = true;
  auto client = AuthenticatedClient(options);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ((*client)->Token(), "tok-1");

  // The token expires; both first requests are answered only once both have arrived.
  {
    std::lock_guard lock(mutex);
    // "expired" is never minted, so tok-1 is now refused.
    valid = "expired";
  }
  // Without the hold, one thread could re-authenticate before the other sent its first request.
  // That other thread would then start with tok-2, and only three GETs would be recorded.
  fake_.holdUntil("GET", "/v3/resource", 2);
  std::vector<RequestResult> results(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      RequestOpts opts;
      results[i] = (*client)->Request("GET", fake_.url("/v3/resource"), opts);
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.Err->message();
  // One re-authentication: a single token request after the first one.
  auto posts = fake_.requests("POST", "/v3/auth/tokens");
  // Exactly two posts means the two threads shared one re-authentication. A second one would mint
  // tok-3 and make tok-2 invalid for the other thread.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(posts[1].hasHeader("X-Auth-Token"));
  // The re-authentication repeats the original password body unchanged.
  EXPECT_EQ(posts[1].body, posts[0].body);
  EXPECT_EQ((*client)->Token(), "tok-2");
  auto gets = fake_.requests("GET", "/v3/resource");
  // Both first GETs carry tok-1 and are refused, and both retries carry tok-2.
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_EQ(gets[0].header("X-Auth-Token"), "tok-1");
  EXPECT_EQ(gets[1].header("X-Auth-Token"), "tok-1");
  EXPECT_EQ(gets[2].header("X-Auth-Token"), "tok-2");
  EXPECT_EQ(gets[3].header("X-Auth-Token"), "tok-2");
}

TEST_F(IdentityAuthTest, FailedReauthenticationIsReported) {
  // The first token request succeeds, and the re-authentication after the resource's 401 is itself
  // refused.
  fake_.script("POST", "/v3/auth/tokens", {created(fake_, "tok-1"), kUnauthorized});
  fake_.script("GET", "/v3/resource", {kUnauthorized});
  auto options = gatewayOptions(fake_.url("/v3"));
  options.AllowReauth = true;
  auto client = AuthenticatedClient(options);
  ASSERT_TRUE(client) << client.error().message();
  RequestOpts opts;
  auto result = (*client)->Request("GET", fake_.url("/v3/resource"), opts);
  ASSERT_TRUE(result.Err);
  // The error is prefixed "Unable to re-authenticate: " and is followed by the failed GET's
  // unexpected-code message.
  EXPECT_THAT(result.Err->message(),
              ::testing::StartsWith("Unable to re-authenticate: Expected HTTP "
                                    "response code [200] when accessing [GET"));
  // A failed re-authentication leaves the old token in place.
  EXPECT_EQ((*client)->Token(), "tok-1");
}

}  // namespace
}  // namespace gw::cloud::openstack
