#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "cloud/results.hpp"
#include "cloud/service_client.hpp"

namespace gw::cloud::openstack::identity::v2::tokens {

// User name and password of a v2.0 token request; both required.
struct PasswordCredentialsV2 {
  std::string Username;
  std::string Password;
};

// An existing token of a v2.0 token request; required.
struct TokenCredentialsV2 {
  std::string ID;
};

// The body record of a v2.0 token request: exactly one of the two credentials.
struct AuthOptionsV2 {
  std::optional<PasswordCredentialsV2> PasswordCredentials;
  std::string TenantID;
  std::string TenantName;
  std::optional<TokenCredentialsV2> TokenCredentials;
};

// The v2.0 options the authentication copies from the caller's.
struct AuthOptions {
  std::string IdentityEndpoint;
  std::string Username;
  std::string Password;
  std::string TenantID;
  std::string TenantName;
  bool AllowReauth = false;
  std::string TokenID;

  // The request body {"auth": …}; an empty required field is an ErrMissingInput naming it.
  gw::Result<nlohmann::json> ToTokenV2CreateMap() const;
};

// One endpoint of a v2.0 catalog entry.
struct Endpoint {
  std::string TenantID;
  std::string PublicURL;
  std::string InternalURL;
  std::string AdminURL;
  std::string Region;
  std::string VersionID;
  std::string VersionInfo;
  std::string VersionList;
};

// One service of the v2.0 catalog.
struct CatalogEntry {
  std::string Name;
  std::string Type;
  std::vector<tokens::Endpoint> Endpoints;
};

// The v2.0 service catalog.
struct ServiceCatalog {
  std::vector<CatalogEntry> Entries;
};

void from_json(const nlohmann::json& j, Endpoint& e);
void from_json(const nlohmann::json& j, CatalogEntry& e);

// The result of a v2.0 token request.
struct CreateResult : cloud::Result, cloud::AuthResult {
  // The reply's "access"."token"."id" (empty when absent) and the request's error.
  gw::Result<std::string> ExtractTokenID() const override;
  // The reply's "access"."serviceCatalog".
  gw::Result<ServiceCatalog> ExtractServiceCatalog() const;
};

// The token URL: the service's "tokens".
std::string CreateURL(const ServiceClient& client);
// Requests a v2.0 token.
CreateResult Create(ServiceClient& client, const AuthOptions& options);

}  // namespace gw::cloud::openstack::identity::v2::tokens
