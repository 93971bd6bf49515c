/*
 * Checks how AuthOptions turns credentials into identity v3 token-request bodies and scope
 * objects, and how the separate v2 options build their bodies. Each table case sets a few fields,
 * calls one converter, and compares one expected string against either the dumped JSON or the
 * error message, so a body and an error share one column. The v3 create call receives either
 * nullptr or the scope produced by ToTokenV3ScopeMap. CanReauth is checked on the same options
 * object after a scoped body is built.
 */
#include "cloud/openstack/auth_options.hpp"

#include <gtest/gtest.h>

#include "cloud/openstack/identity/v2/tokens/tokens.hpp"

// The tables name only the fields each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gw::cloud::openstack {
namespace {

// Options with a few fields set by name.
struct Fields {
  // Plain strings, so designated initializers can name just the fields a case needs; every field
  // left out stays empty, and the converters treat an empty field as not given.
  std::string Username, UserID, Password, Passcode, DomainID, DomainName, TokenID, AppCredID,
      AppCredName, AppCredSecret;
};

// Copies every Fields member onto a fresh AuthOptions, mapping the three AppCred names to the
// ApplicationCredential fields; all other AuthOptions members keep their defaults.
AuthOptions make(const Fields& f) {
  AuthOptions o;
  o.Username = f.Username;
  o.UserID = f.UserID;
  o.Password = f.Password;
  o.Passcode = f.Passcode;
  o.DomainID = f.DomainID;
  o.DomainName = f.DomainName;
  o.TokenID = f.TokenID;
  o.ApplicationCredentialID = f.AppCredID;
  o.ApplicationCredentialName = f.AppCredName;
  o.ApplicationCredentialSecret = f.AppCredSecret;
  return o;
}

// Expected bodies are compact dumps with object keys in sorted order, so "application_credential"
// comes before "methods"; any change in key order or spacing fails the comparison.
TEST(ToTokenV3CreateMap, BodiesAndValidation) {
  struct Case {
    std::string name;
    Fields fields;
    std::string body_or_error;
  };
  // Password plus passcode lists both methods and repeats the user under each. The checks run user
  // first, then domain, so "both users" fails on the user rule before its domain is read. An
  // application credential by name needs a secret and a user identified as in a password login. An
  // empty set of fields falls through to the password requirement.
  const Case cases[] = {
      {"password by name and domain name",
       {.Username = "u", .Password = "p", .DomainName = "default"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"default"},"name":"u","password":"p"}}}}})"},
      {"password by name and domain id",
       {.Username = "u", .Password = "p", .DomainID = "d1"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"id":"d1"},"name":"u","password":"p"}}}}})"},
      {"password by user id",
       {.UserID = "id1", .Password = "p"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"id1","password":"p"}}}}})"},
      {"password and totp",
       {.UserID = "id1", .Password = "p", .Passcode = "123456"},
       R"({"auth":{"identity":{"methods":["password","totp"],"password":{"user":{"id":"id1","password":"p"}},"totp":{"user":{"id":"id1","passcode":"123456"}}}}})"},
      {"totp alone",
       {.Username = "u", .Passcode = "123456", .DomainName = "default"},
       R"({"auth":{"identity":{"methods":["totp"],"totp":{"user":{"domain":{"name":"default"},"name":"u","passcode":"123456"}}}}})"},
      {"token",
       {.TokenID = "t"},
       R"({"auth":{"identity":{"methods":["token"],"token":{"id":"t"}}}})"},
      {"app credential by id",
       {.AppCredID = "ac", .AppCredSecret = "s"},
       R"({"auth":{"identity":{"application_credential":{"id":"ac","secret":"s"},"methods":["application_credential"]}}})"},
      {"app credential by name and user id",
       {.UserID = "id1", .AppCredName = "n", .AppCredSecret = "s"},
       R"({"auth":{"identity":{"application_credential":{"name":"n","secret":"s","user":{"id":"id1"}},"methods":["application_credential"]}}})"},
      {"app credential by name, user name, domain id",
       {.Username = "u", .DomainID = "d1", .AppCredName = "n", .AppCredSecret = "s"},
       R"({"auth":{"identity":{"application_credential":{"name":"n","secret":"s","user":{"domain":{"id":"d1"},"name":"u"}},"methods":["application_credential"]}}})"},
      {"no user",
       {.Password = "p"},
       "Exactly one of Username and UserID must be provided for password authentication"},
      {"both users",
       {.Username = "u", .UserID = "i", .Password = "p", .DomainName = "d"},
       "Exactly one of Username and UserID must be provided for password authentication"},
      {"name without domain",
       {.Username = "u", .Password = "p"},
       "You must provide exactly one of DomainID or DomainName to authenticate by Username"},
      {"name with both domains",
       {.Username = "u", .Password = "p", .DomainID = "i", .DomainName = "n"},
       "You must provide exactly one of DomainID or DomainName to authenticate by Username"},
      {"user id with domain id",
       {.UserID = "i", .Password = "p", .DomainID = "d", .DomainName = "n"},
       "DomainID may not be provided when authenticating with a UserID"},
      {"user id with domain name",
       {.UserID = "i", .Password = "p", .DomainName = "n"},
       "DomainName may not be provided when authenticating with a UserID"},
      {"token with user name",
       {.Username = "u", .UserID = "i", .TokenID = "t"},
       "Username may not be provided when authenticating with a TokenID"},
      {"token with user id",
       {.UserID = "i", .DomainID = "d", .TokenID = "t"},
       "UserID may not be provided when authenticating with a TokenID"},
      {"token with domain id",
       {.DomainID = "d", .DomainName = "n", .TokenID = "t"},
       "DomainID may not be provided when authenticating with a TokenID"},
      {"token with domain name",
       {.DomainName = "n", .TokenID = "t"},
       "DomainName may not be provided when authenticating with a TokenID"},
      {"app credential id without secret",
       {.AppCredID = "ac"},
       "You must provide an Application Credential Secret"},
      {"app credential name without secret",
       {.UserID = "i", .AppCredName = "n"},
       "You must provide an Application Credential Secret"},
      {"app credential name without user",
       {.AppCredName = "n", .AppCredSecret = "s"},
       "Exactly one of Username and UserID must be provided for password authentication"},
      {"app credential name without domain",
       {.Username = "u", .AppCredName = "n", .AppCredSecret = "s"},
       "You must provide exactly one of DomainID or DomainName to authenticate by Username"},
      {"nothing", {}, "You must provide a password to authenticate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing nullptr builds the body with no "scope" key.
    auto body = make(c.fields).ToTokenV3CreateMap(nullptr);
    // On failure the error text is compared instead of the dump, so a case passes only if both the
    // outcome and the text match.
    EXPECT_EQ(body ? body->dump() : body.error().message(), c.body_or_error);
  }
}

TEST(ToTokenV3ScopeMap, ScopeRules) {
  struct Case {
    std::string name;
    std::optional<AuthScope> scope;
    std::string tenant_id, tenant_name, domain_id, domain_name;
    std::string scope_or_error;
  };
  // System replaces any project. DomainID is used over DomainName alongside a ProjectName, but a
  // bare domain scope with both fails. A scope with no project, domain or system dumps as null.
  // Without a Scope, TenantID is used over TenantName, and TenantName takes the options' DomainID
  // or DomainName.
  const Case cases[] = {
      {"project by name, domain name", AuthScope{.ProjectName = "p", .DomainName = "default"}, "",
       "", "", "", R"({"project":{"domain":{"name":"default"},"name":"p"}})"},
      {"domain id wins", AuthScope{.ProjectName = "p", .DomainID = "d1", .DomainName = "dn"}, "",
       "", "", "", R"({"project":{"domain":{"id":"d1"},"name":"p"}})"},
      {"project name without domain", AuthScope{.ProjectName = "p"}, "", "", "", "",
       "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName"},
      {"project name and id", AuthScope{.ProjectID = "i", .ProjectName = "p", .DomainID = "d"}, "",
       "", "", "", "You must provide at most one of ProjectID or ProjectName in a Scope"},
      {"project id", AuthScope{.ProjectID = "i"}, "", "", "", "", R"({"project":{"id":"i"}})"},
      {"project id with domain", AuthScope{.ProjectID = "i", .DomainName = "n"}, "", "", "", "",
       "ProjectID must be supplied alone in a Scope"},
      {"domain id", AuthScope{.DomainID = "d"}, "", "", "", "", R"({"domain":{"id":"d"}})"},
      {"domain id and name", AuthScope{.DomainID = "d", .DomainName = "n"}, "", "", "", "",
       "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName"},
      {"domain name", AuthScope{.DomainName = "n"}, "", "", "", "", R"({"domain":{"name":"n"}})"},
      {"system", AuthScope{.ProjectName = "p", .System = true}, "", "", "", "",
       R"({"system":{"all":true}})"},
      {"empty scope", AuthScope{}, "", "", "", "", "null"},
      {"tenant id", std::nullopt, "t1", "tn", "", "", R"({"project":{"id":"t1"}})"},
      {"tenant name with domain", std::nullopt, "", "tn", "", "default",
       R"({"project":{"domain":{"name":"default"},"name":"tn"}})"},
      {"tenant name without domain", std::nullopt, "", "tn", "", "",
       "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName"},
      {"nothing", std::nullopt, "", "", "", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthOptions o;
    o.Scope = c.scope;
    o.TenantID = c.tenant_id;
    o.TenantName = c.tenant_name;
    o.DomainID = c.domain_id;
    o.DomainName = c.domain_name;
    auto scope = o.ToTokenV3ScopeMap();
    EXPECT_EQ(scope ? scope->dump() : scope.error().message(), c.scope_or_error);
    // Every case, including the failing ones and those given no scope, leaves Scope set
    // afterwards, so the call fills it from the tenant and domain fields.
    EXPECT_TRUE(o.Scope.has_value());
  }
}

TEST(ToTokenV3CreateMap, GatewayRequestBodyWithScope) {
  AuthOptions o;
  o.Username = "demo";
  o.Password = "demo-pw";
  o.TenantName = "proj";
  o.DomainName = "default";
  o.Scope = AuthScope{.ProjectName = "proj", .DomainName = "default"};
  auto scope = o.ToTokenV3ScopeMap();
  ASSERT_TRUE(scope);
  // The scope map is handed to the create call, which places it under "scope" next to "identity".
  auto body = o.ToTokenV3CreateMap(*scope);
  ASSERT_TRUE(body);
  EXPECT_EQ(
      body->dump(),
      R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"default"},"name":"demo","password":"demo-pw"}}},"scope":{"project":{"domain":{"name":"default"},"name":"proj"}}}})");
  // Reauthentication stays off until AllowReauth is set, and setting a Passcode turns it off again
  // even while AllowReauth is true.
  EXPECT_FALSE(o.CanReauth());
  o.AllowReauth = true;
  EXPECT_TRUE(o.CanReauth());
  o.Passcode = "1";
  EXPECT_FALSE(o.CanReauth());
}

// The v2 options are a separate aggregate type. A password needs a Username, and with neither a
// password nor a token the missing argument is reported as ID; the tenant field sits beside the
// credentials inside "auth".
TEST(ToTokenV2CreateMap, BodiesAndRequiredFields) {
  using identity::v2::tokens::AuthOptions;
  struct Case {
    std::string name;
    AuthOptions options;
    std::string body_or_error;
  };
  const Case cases[] = {
      {"password and tenant name",
       {.Username = "u", .Password = "p", .TenantName = "proj"},
       R"({"auth":{"passwordCredentials":{"password":"p","username":"u"},"tenantName":"proj"}})"},
      {"token and tenant id",
       {.TenantID = "t1", .TokenID = "tok"},
       R"({"auth":{"tenantId":"t1","token":{"id":"tok"}}})"},
      {"password without user", {.Password = "p"}, "Missing input for argument [Username]"},
      {"nothing", {}, "Missing input for argument [ID]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = c.options.ToTokenV2CreateMap();
    EXPECT_EQ(body ? body->dump() : body.error().message(), c.body_or_error);
  }
}

}  // namespace
}  // namespace gw::cloud::openstack
