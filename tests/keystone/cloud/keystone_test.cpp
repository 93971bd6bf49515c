#include <cstdlib>

#include <gtest/gtest.h>

#include "cloud/openstack/client.hpp"

namespace gw::cloud::openstack {
namespace {

// A real OpenStack Identity service set up by scripts/test-keystone, which passes its base URL
// and a test user, password and project in the environment.
class KeystoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = env("GW_KEYSTONE_URL");
    if (base_.empty()) GTEST_SKIP() << "no Keystone: run scripts/test-keystone";
  }

  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
  }

  // The gateway's own options for a user, password and project in the domain "default".
  AuthOptions gatewayOptions(std::string password) const {
    AuthOptions o;
    o.IdentityEndpoint = base_;
    o.Username = env("GW_KEYSTONE_USER");
    o.Password = std::move(password);
    o.TenantName = env("GW_KEYSTONE_PROJECT");
    o.DomainName = "default";
    o.Scope = AuthScope{
        .ProjectID = "", .ProjectName = o.TenantName, .DomainID = "", .DomainName = "default"};
    return o;
  }

  std::string base_;
};

TEST_F(KeystoneTest, DiscoveryOnTheBaseChoosesV3) {
  auto client = NewClient(base_);
  ASSERT_TRUE(client) << client.error().message();
  std::vector<utils::Version> recognized = {{"v2.0", "/v2.0/", 20}, {"v3", "/v3/", 30}};
  auto chosen = utils::ChooseVersion(**client, recognized);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->version.ID, "v3");
  EXPECT_EQ(chosen->endpoint, base_ + "v3/");
}

TEST_F(KeystoneTest, PasswordTokenScopedToAProjectByName) {
  auto client = AuthenticatedClient(gatewayOptions(env("GW_KEYSTONE_PASSWORD")));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE((*client)->Token().empty());
  // The token's catalog names the identity service itself.
  auto identity = (*client)->EndpointLocator(
      {.Type = "identity", .Name = "", .Region = "", .Availability = "public"});
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_TRUE(identity->ends_with("/v3/"));
}

TEST_F(KeystoneTest, WrongPasswordIsAuthenticationFailed) {
  auto client = AuthenticatedClient(gatewayOptions("not-the-password"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Authentication failed");
}

}  // namespace
}  // namespace gw::cloud::openstack
