/*
 * Exercises BaseEndpoint, which trims a URL back to the part before its first version segment, and
 * ChooseVersion, which picks one recognized version for a client's endpoint. The fixture scripts a
 * fake identity server with the same version document at / and /identity/, builds a client for a
 * path on it, and offers v2.0 and v3 with priorities 20 and 30. A recognized suffix on the
 * endpoint decides the version without any request. Otherwise discovery reads the document from
 * the base URL and picks by status, priority and self link.
 */
#include "cloud/openstack/utils/choose_version.hpp"

#include <gtest/gtest.h>

#include "cloud/openstack/client.hpp"
#include "cloud/openstack/utils/base_endpoint.hpp"
#include "support/fake_identity.hpp"

namespace gw::cloud::openstack::utils {
namespace {

using test::CannedReply;
using test::FakeIdentity;

TEST(BaseEndpoint, CutsAtTheFirstVersionMatch) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"http://h:5000/v3", "http://h:5000/"},
      {"http://h:5000/v3/", "http://h:5000/"},
      {"http://h/identity/v3", "http://h/identity/"},
      {"http://h/identity/v3.0/?a=b#frag", "http://h/identity/"},
      {"http://h/v2.0/tokens", "http://h/"},
      {"http://h/dev2/", "http://h/de"},
      {"http://h/identity", "http://h/identity"},
      {"https://h", "https://h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto base = BaseEndpoint(c.in);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, c.out);
  }
  // An unparsable URL is an error, not an unchanged string.
  EXPECT_FALSE(BaseEndpoint("http://[::1"));
  EXPECT_FALSE(BaseEndpoint("not a url"));
}

// Builds one entry of the versions list; an empty href gives an empty links array, so that entry
// has no self link.
std::string value(std::string_view id, std::string_view status, std::string_view href) {
  std::string links =
      href.empty() ? "[]" : R"([{"rel":"self","href":")" + std::string(href) + R"("}])";
  return R"({"id":")" + std::string(id) + R"(","status":")" + std::string(status) +
         R"(","links":)" + links + "}";
}

class ChooseVersionTest : public ::testing::Test {
 protected:
  // Chooses a version for an endpoint on the fake with the given version document.
  gw::Result<ChosenVersion> choose(const std::string& path, int status,
                                   const std::vector<std::string>& values) {
    std::string joined;
    // Comma-joins the entries into the body of a JSON array.
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    // Both possible base paths get the same reply, so discovery finds the document whichever base
    // the endpoint trims to.
    for (const char* base : {"/", "/identity/"}) {
      fake_.script("GET", base,
                   {CannedReply::Json(status, R"({"versions":{"values":[)" + joined + "]}}")});
    }
    auto client = NewClient(fake_.url(path));
    if (!client) return Fail(client.error());
    // Document IDs such as "v3.14" or "v3.0" are matched to these IDs, and the chosen ID is the
    // recognized one; the third field is the priority.
    static const std::vector<Version> recognized = {{"v2.0", "/v2.0/", 20}, {"v3", "/v3/", 30}};
    return ChooseVersion(**client, recognized);
  }

  FakeIdentity fake_;
};

TEST_F(ChooseVersionTest, Choices) {
  const std::string v3 = fake_.url("/v3/");
  const std::string v2 = fake_.url("/v2.0/");
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> values;
    std::string id_or_error;
    std::string endpoint;
  };
  // Usable statuses are stable, supported and current, compared case-insensitively; deprecated and
  // experimental are skipped, so v2.0 wins when only it is usable. A usable version without a self
  // link fails rather than falling back. A self link equal to the configured endpoint is taken at
  // once even when deprecated, and the returned endpoint gains a trailing slash. Errors name the
  // base URL.
  const std::vector<Case> cases = {
      {"v3 suffix", "/v3", {}, "v3", v3},
      {"v2.0 suffix", "/v2.0/", {}, "v2.0", v2},
      {"higher priority wins",
       "",
       {value("v2.0", "stable", v2), value("v3.14", "stable", v3)},
       "v3",
       v3},
      {"status compared in lower case", "", {value("v3.14", "CURRENT", v3)}, "v3", v3},
      {"unusable v3 leaves v2.0",
       "",
       {value("v2.0", "supported", v2), value("v3.14", "deprecated", v3)},
       "v2.0",
       v2},
      {"no usable status",
       "",
       {value("v2.0", "deprecated", v2), value("v3.14", "experimental", v3)},
       "No supported version available from endpoint " + fake_.url("/"),
       ""},
      {"unknown ids",
       "",
       {value("v4.0", "stable", v3)},
       "No supported version available from endpoint " + fake_.url("/"),
       ""},
      {"usable without self link",
       "",
       {value("v3.14", "stable", "")},
       "Endpoint missing in version v3 response from " + fake_.url("/"),
       ""},
      {"self equal to configured endpoint wins at once",
       "/identity/v3.0",
       {value("v3.0", "deprecated", fake_.url("/identity/v3.0")), value("v3.14", "stable", v3)},
       "v3",
       fake_.url("/identity/v3.0/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Discovery replies carry status 300, which ChooseVersion accepts as a version document.
    auto chosen = choose(c.path, 300, c.values);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message(), c.id_or_error);
    } else {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(chosen->version.ID, c.id_or_error);
      EXPECT_EQ(chosen->endpoint, c.endpoint);
    }
  }
}

TEST_F(ChooseVersionTest, SuffixNeedsNoRequestAndDiscoveryGoesToTheBase) {
  ASSERT_TRUE(choose("/v3/", 300, {}));
  EXPECT_TRUE(fake_.requests().empty());
  // /identity/v3.0 has no recognised suffix: discovery goes to the base /identity/.
  auto chosen = choose("/identity/v3.0", 200, {value("v3.14", "stable", fake_.url("/v3/"))});
  // The suffix call sent nothing and the second call sent one request, so the record holds exactly
  // one entry.
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].target, "/identity/");
}

// A 500 reply yields its status text as the error. An HTML body, a values field that is an object,
// and a versions field that is an array each make discovery fail.
TEST_F(ChooseVersionTest, DiscoveryFailures) {
  fake_.script("GET", "/", {CannedReply{500, {{"Content-Type", "text/html"}}, "<html>err</html>"}});
  auto client = NewClient(fake_.url("/"));
  std::vector<Version> recognized = {{"v3", "/v3/", 30}};
  auto failed = ChooseVersion(**client, recognized);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Internal Server Error");

  fake_.script("GET", "/", {CannedReply{300, {{"Content-Type", "text/html"}}, "<html>err</html>"}});
  EXPECT_FALSE(ChooseVersion(**client, recognized));
  fake_.script("GET", "/", {CannedReply::Json(200, R"({"versions":{"values":{"id":"v3"}}})")});
  EXPECT_FALSE(ChooseVersion(**client, recognized));
  fake_.script("GET", "/", {CannedReply::Json(200, R"({"versions":[]})")});
  EXPECT_FALSE(ChooseVersion(**client, recognized));
}

}  // namespace
}  // namespace gw::cloud::openstack::utils
