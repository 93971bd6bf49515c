#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "cloud/results.hpp"
#include "cloud/service_client.hpp"

namespace gw::cloud::openstack::identity::v3::tokens {

// What a v3 token request is built from.
class AuthOptionsBuilder {
 public:
  virtual ~AuthOptionsBuilder() = default;
  // The "scope" member of the request, or null for an unscoped token.
  virtual gw::Result<nlohmann::json> ToTokenV3ScopeMap() = 0;
  // The whole request body, with the scope when it is not null.
  virtual gw::Result<nlohmann::json> ToTokenV3CreateMap(const nlohmann::json& scope) const = 0;
  // Extra request headers.
  virtual HeaderMap ToTokenV3HeadersMap() const { return {}; }
  // Whether the credentials may be used again to renew the token.
  virtual bool CanReauth() const = 0;
};

// One endpoint of a catalog entry.
struct Endpoint {
  std::string ID;
  std::string Region;
  std::string RegionID;
  std::string Interface;
  std::string URL;
};

// One service of the catalog.
struct CatalogEntry {
  std::string ID;
  std::string Name;
  std::string Type;
  std::vector<tokens::Endpoint> Endpoints;
};

// The services a token may reach.
struct ServiceCatalog {
  std::vector<CatalogEntry> Entries;
};

void from_json(const nlohmann::json& j, Endpoint& e);
void from_json(const nlohmann::json& j, CatalogEntry& e);
void from_json(const nlohmann::json& j, ServiceCatalog& c);

// A token reply: the token is its X-Subject-Token header.
struct TokenResult : cloud::Result, cloud::AuthResult {
  // The reply's X-Subject-Token (empty when absent) and the request's error.
  gw::Result<std::string> ExtractTokenID() const override;
  // The catalog of the reply's "token" member.
  gw::Result<ServiceCatalog> ExtractServiceCatalog() const;
};

// The result of a token request.
struct CreateResult : TokenResult {};
// The result of checking an existing token.
struct GetResult : TokenResult {};

// Requests a new token: POST on the service's auth/tokens.
CreateResult Create(ServiceClient& client, AuthOptionsBuilder& options);
// Checks an existing token and fetches its catalog: GET on auth/tokens with X-Subject-Token.
GetResult Get(ServiceClient& client, const std::string& token);

}  // namespace gw::cloud::openstack::identity::v3::tokens
