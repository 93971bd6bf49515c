/*
 * Builds the identity v2.0 token request, sends it, and reads the token and service catalog back
 * out of the reply. Create turns AuthOptions into a JSON body through ToTokenV2CreateMap and posts
 * it to the service's "tokens" URL. It stores the reply's headers, decoded body and error in a
 * CreateResult. ExtractTokenID and ExtractServiceCatalog both go through the access helper. The
 * from_json overloads let catalog entries and their endpoints be read by nlohmann's conversion.
 */
#include "cloud/openstack/identity/v2/tokens/tokens.hpp"

#include "cloud/json_fields.hpp"

namespace gw::cloud::openstack::identity::v2::tokens {
namespace {

using nlohmann::json;

// The reply's "access" member as an object; null when absent.
gw::Result<json> access(const CreateResult& result) {
  json access;
  if (auto extracted = result.ExtractIntoStructPtr(access, "access"); !extracted) {
    return Fail(extracted.error());
  }
  // A null access passes through, so a missing member yields empty results. A string or array is
  // an error naming its type, e.g. "cannot decode a JSON array as an access".
  if (!access.is_null() && !access.is_object()) {
    return Fail("cannot decode a JSON " + std::string(access.type_name()) + " as an access");
  }
  return access;
}

}  // namespace

gw::Result<json> AuthOptions::ToTokenV2CreateMap() const {
  AuthOptionsV2 body{.PasswordCredentials = std::nullopt,
                     .TenantID = TenantID,
                     .TenantName = TenantName,
                     .TokenCredentials = std::nullopt};
  // A non-empty Password chooses password credentials; otherwise token credentials are used even
  // when TokenID is empty. So options with neither fail below with ErrMissingInput("ID").
  if (!Password.empty()) {
    body.PasswordCredentials = PasswordCredentialsV2{Username, Password};
  } else {
    body.TokenCredentials = TokenCredentialsV2{TokenID};
  }

  // Required fields, then the members that are present.
  json auth = json::object();
  if (body.PasswordCredentials) {
    // An empty Username alongside a password fails here, naming "Username".
    if (body.PasswordCredentials->Username.empty()) return Fail(ErrMissingInput("Username"));
    if (body.PasswordCredentials->Password.empty()) return Fail(ErrMissingInput("Password"));
    auth["passwordCredentials"] = json{{"username", body.PasswordCredentials->Username},
                                       {"password", body.PasswordCredentials->Password}};
  }
  if (body.TokenCredentials) {
    if (body.TokenCredentials->ID.empty()) return Fail(ErrMissingInput("ID"));
    auth["token"] = json{{"id", body.TokenCredentials->ID}};
  }
  // Tenant members are sent only when non-empty, and both may be sent together.
  if (!body.TenantID.empty()) auth["tenantId"] = body.TenantID;
  if (!body.TenantName.empty()) auth["tenantName"] = body.TenantName;
  return json{{"auth", auth}};
}

void from_json(const json& j, Endpoint& e) {
  RequireObject(j, "an endpoint");
  ReadMember(j, "tenantId", e.TenantID);
  ReadMember(j, "publicURL", e.PublicURL);
  ReadMember(j, "internalURL", e.InternalURL);
  ReadMember(j, "adminURL", e.AdminURL);
  ReadMember(j, "region", e.Region);
  ReadMember(j, "versionId", e.VersionID);
  ReadMember(j, "versionInfo", e.VersionInfo);
  ReadMember(j, "versionList", e.VersionList);
}

void from_json(const json& j, CatalogEntry& e) {
  RequireObject(j, "a catalog entry");
  ReadMember(j, "name", e.Name);
  ReadMember(j, "type", e.Type);
  ReadMember(j, "endpoints", e.Endpoints);
}

gw::Result<std::string> CreateResult::ExtractTokenID() const {
  // A failed request is reported before the body is read, so its error takes precedence over any
  // decoding error.
  if (Err) return Fail(*Err);
  auto a = access(*this);
  if (!a) return Fail(a.error());
  std::string id;
  // A null access, a missing token or a token that is not an object gives an empty ID rather than
  // an error. Only an exception thrown while reading "id" becomes an error.
  if (a->is_object()) {
    auto token = a->find("token");
    if (token != a->end() && token->is_object()) {
      try {
        ReadMember(*token, "id", id);
      } catch (const std::exception& e) {
        return Fail(e.what());
      }
    }
  }
  return id;
}

// Unlike ExtractTokenID, this does not look at Err first; it decodes whatever the body holds.
gw::Result<ServiceCatalog> CreateResult::ExtractServiceCatalog() const {
  auto a = access(*this);
  if (!a) return Fail(a.error());
  ServiceCatalog catalog;
  if (a->is_object()) {
    try {
      // Entries and their endpoints are read through the from_json overloads above, and any
      // exception from them becomes the error.
      ReadMember(*a, "serviceCatalog", catalog.Entries);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  return catalog;
}

std::string CreateURL(const ServiceClient& client) { return client.ServiceURL({"tokens"}); }

CreateResult Create(ServiceClient& client, const AuthOptions& options) {
  CreateResult result;
  auto body = options.ToTokenV2CreateMap();
  if (!body) {
    result.Err = body.error();
    return result;
  }
  RequestOpts request;
  // These codes replace the POST defaults of 201 and 202 from defaultOkCodes.
  request.OkCodes = std::vector<int>{200, 203};
  // Never send a token along with the credentials.
  request.MoreHeaders["X-Auth-Token"] = "";
  auto sent = client.Post(CreateURL(client), std::move(*body), &result.Body, std::move(request));
  // The headers are kept only when the client handed a response over; the error is copied either
  // way.
  if (sent.Response) result.Header = std::move(sent.Response->Header);
  result.Err = std::move(sent.Err);
  return result;
}

}  // namespace gw::cloud::openstack::identity::v2::tokens
