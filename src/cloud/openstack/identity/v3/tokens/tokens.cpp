/*
 * Builds, sends and reads identity v3 token requests. Create asks an AuthOptionsBuilder first for
 * the scope, then for the body built around it, adds the builder's headers and posts to
 * auth/tokens. Get sends an existing token as X-Subject-Token to the same path. Both pass the
 * client's outcome to fill, while the decoded body lands in the result's Body. A TokenResult reads
 * its token from a reply header and its catalog from the body's "token" member.
 */
#include "cloud/openstack/identity/v3/tokens/tokens.hpp"

#include "cloud/json_fields.hpp"

namespace gw::cloud::openstack::identity::v3::tokens {
namespace {

// Takes the reply's headers and error into a result.
void fill(TokenResult& result, RequestResult&& sent) {
  // A failed status comes with both a response and an error, so such a result keeps headers and
  // error together.
  if (sent.Response) result.Header = std::move(sent.Response->Header);
  result.Err = std::move(sent.Err);
}

}  // namespace

void from_json(const nlohmann::json& j, Endpoint& e) {
  RequireObject(j, "an endpoint");
  ReadMember(j, "id", e.ID);
  ReadMember(j, "region", e.Region);
  ReadMember(j, "region_id", e.RegionID);
  ReadMember(j, "interface", e.Interface);
  ReadMember(j, "url", e.URL);
}

void from_json(const nlohmann::json& j, CatalogEntry& e) {
  RequireObject(j, "a catalog entry");
  ReadMember(j, "id", e.ID);
  ReadMember(j, "name", e.Name);
  ReadMember(j, "type", e.Type);
  ReadMember(j, "endpoints", e.Endpoints);
}

void from_json(const nlohmann::json& j, ServiceCatalog& c) {
  RequireObject(j, "a token");
  ReadMember(j, "catalog", c.Entries);
}

gw::Result<std::string> TokenResult::ExtractTokenID() const {
  if (Err) return Fail(*Err);
  // A failed request returns its error first; without any headers the ID is empty.
  return Header ? Header->Get("X-Subject-Token") : std::string();
}

gw::Result<ServiceCatalog> TokenResult::ExtractServiceCatalog() const {
  ServiceCatalog catalog;
  // The "token" member is decoded through the ServiceCatalog overload, which requires an object
  // and reads its "catalog".
  if (auto extracted = ExtractIntoStructPtr(catalog, "token"); !extracted) {
    return Fail(extracted.error());
  }
  return catalog;
}

CreateResult Create(ServiceClient& client, AuthOptionsBuilder& options) {
  CreateResult result;
  // The scope is built first because the body embeds it. Either failure is stored in Err without
  // anything being sent.
  auto scope = options.ToTokenV3ScopeMap();
  if (!scope) {
    result.Err = scope.error();
    return result;
  }
  auto body = options.ToTokenV3CreateMap(*scope);
  if (!body) {
    result.Err = body.error();
    return result;
  }
  RequestOpts request;
  // The builder's headers replace the whole map, so they must be assigned before the blank
  // X-Auth-Token entry is added.
  request.MoreHeaders = options.ToTokenV3HeadersMap();
  // Never send a token along with the credentials.
  request.MoreHeaders["X-Auth-Token"] = "";
  fill(result, client.Post(client.ServiceURL({"auth", "tokens"}), std::move(*body), &result.Body,
                           std::move(request)));
  return result;
}

GetResult Get(ServiceClient& client, const std::string& token) {
  GetResult result;
  RequestOpts request;
  request.MoreHeaders["X-Subject-Token"] = token;
  // These codes replace the GET default of 200 alone.
  request.OkCodes = std::vector<int>{200, 203};
  fill(result, client.Get(client.ServiceURL({"auth", "tokens"}), &result.Body, std::move(request)));
  return result;
}

}  // namespace gw::cloud::openstack::identity::v3::tokens
