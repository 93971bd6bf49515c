/*
 * Connects a ProviderClient to an OpenStack identity service. NewClient records the endpoint and
 * its base without a token; Authenticate then picks a version with ChooseVersion and runs v3auth
 * or v2auth, which obtain a token, store it with its auth result on the client, and install an
 * EndpointLocator over the token's catalog plus, when allowed, a ReauthFunc that repeats the same
 * authentication on a throwaway copy. NewIdentityV3 and NewIdentityV2 build the identity
 * ServiceClient for those token requests, from IdentityBase when no endpoint options are given.
 */
#include "cloud/openstack/client.hpp"

#include "cloud/openstack/endpoint_location.hpp"
#include "cloud/openstack/identity/v2/tokens/tokens.hpp"
#include "cloud/openstack/identity/v3/tokens/tokens.hpp"
#include "cloud/openstack/utils/base_endpoint.hpp"

namespace gw::cloud::openstack {
namespace {

namespace tokens3 = identity::v3::tokens;
namespace tokens2 = identity::v2::tokens;

// Built once; Authenticate runs v3auth for the version whose ID is "v3" and v2auth for any other
// choice.
const std::vector<utils::Version>& recognizedVersions() {
  static const std::vector<utils::Version> versions = {
      {.ID = "v2.0", .Suffix = "/v2.0/", .Priority = 20},
      {.ID = "v3", .Suffix = "/v3/", .Priority = 30},
  };
  return versions;
}

// A scratch copy of the client for re-authentication: it shares the client's locks, holds a
// token of its own, never sends a token and never renews itself.
gw::Result<std::shared_ptr<ProviderClient>> throwawayCopy(const ProviderClient& client) {
  auto copy = std::make_shared<ProviderClient>(client);
  copy->SetThrowaway(true);
  copy->ReauthFunc = nullptr;
  if (auto cleared = copy->SetTokenAndAuthResult(nullptr); !cleared) return Fail(cleared.error());
  return copy;
}

gw::Result<void> v3auth(ProviderClient& client, const std::string& endpoint, AuthOptions options,
                        const EndpointOpts& eo) {
  auto service = NewIdentityV3(client, eo);
  if (!service) return Fail(service.error());
  if (!endpoint.empty()) service->Endpoint = endpoint;

  tokens3::ServiceCatalog catalog;
  // A TokenID with no scope, or an empty one, takes the pass-through branch; with a scope the
  // token is exchanged through Create like any other credential.
  if (!options.TokenID.empty() && (!options.Scope || options.Scope->empty())) {
    // Token pass-through: check the given token and take its catalog, requesting none.
    if (options.CanReauth()) {
      // Refused only when CanReauth holds; AllowReauth with a Passcode passes here and then
      // installs no renewal.
      return Fail("cannot use AllowReauth, when the token ID is defined and auth scope is not set");
    }
    // The given token is set on the client before Get is sent for that token ID; the checked
    // result then replaces token and auth result together.
    client.SetToken(options.TokenID);
    auto result = std::make_shared<tokens3::GetResult>(tokens3::Get(*service, options.TokenID));
    if (result->Err) return Fail(*result->Err);
    if (auto set = client.SetTokenAndAuthResult(result); !set) return Fail(set.error());
    auto extracted = result->ExtractServiceCatalog();
    if (!extracted) return Fail(extracted.error());
    catalog = std::move(*extracted);
  } else {
    auto result = std::make_shared<tokens3::CreateResult>(tokens3::Create(*service, options));
    // The shared result becomes the client's auth result and is then read again for the catalog.
    if (auto set = client.SetTokenAndAuthResult(result); !set) return Fail(set.error());
    auto extracted = result->ExtractServiceCatalog();
    if (!extracted) return Fail(extracted.error());
    catalog = std::move(*extracted);
  }

  // Renewal reruns v3auth on the throwaway copy with AllowReauth off, so the copy gets no
  // ReauthFunc of its own, then copies the new token onto the client; on failure the client's
  // token is left unchanged.
  if (options.CanReauth()) {
    auto throwaway = throwawayCopy(client);
    if (!throwaway) return Fail(throwaway.error());
    AuthOptions again = options;
    again.AllowReauth = false;
    // The client is captured by address, the copy by shared ownership, and endpoint and options by
    // value, so every renewal repeats the same request.
    client.ReauthFunc = [target = &client, copy = *throwaway, endpoint, again,
                         eo]() -> gw::Result<void> {
      if (auto renewed = v3auth(*copy, endpoint, again, eo); !renewed) return renewed;
      target->CopyTokenFrom(*copy);
      return {};
    };
  }

  // Installed only after the token was stored; the catalog moves into the closure, and later
  // look-ups read that snapshot.
  client.EndpointLocator = [catalog = std::move(catalog)](const EndpointOpts& opts) {
    return V3EndpointURL(catalog, opts);
  };
  return {};
}

gw::Result<void> v2auth(ProviderClient& client, const std::string& endpoint,
                        const AuthOptions& options, const EndpointOpts& eo) {
  auto service = NewIdentityV2(client, eo);
  if (!service) return Fail(service.error());
  if (!endpoint.empty()) service->Endpoint = endpoint;

  // Only these fields carry over to v2.0; passcode, domains, scope and application credentials are
  // not sent.
  tokens2::AuthOptions v2options{.IdentityEndpoint = options.IdentityEndpoint,
                                 .Username = options.Username,
                                 .Password = options.Password,
                                 .TenantID = options.TenantID,
                                 .TenantName = options.TenantName,
                                 .AllowReauth = options.AllowReauth,
                                 .TokenID = options.TokenID};
  auto result = std::make_shared<tokens2::CreateResult>(tokens2::Create(*service, v2options));
  if (auto set = client.SetTokenAndAuthResult(result); !set) return Fail(set.error());
  auto catalog = result->ExtractServiceCatalog();
  if (!catalog) return Fail(catalog.error());

  // Unlike v3, renewal depends on AllowReauth alone, with no Passcode check.
  if (options.AllowReauth) {
    auto throwaway = throwawayCopy(client);
    if (!throwaway) return Fail(throwaway.error());
    AuthOptions again = options;
    again.AllowReauth = false;
    client.ReauthFunc = [target = &client, copy = *throwaway, endpoint, again,
                         eo]() -> gw::Result<void> {
      if (auto renewed = v2auth(*copy, endpoint, again, eo); !renewed) return renewed;
      target->CopyTokenFrom(*copy);
      return {};
    };
  }

  client.EndpointLocator = [catalog = std::move(*catalog)](const EndpointOpts& opts) {
    return V2EndpointURL(catalog, opts);
  };
  return {};
}

// The service URL for endpoint options: the given default when they are empty, else the
// client's catalog look-up.
gw::Result<std::string> serviceURL(ProviderClient& client, EndpointOpts opts,
                                   std::string fallback) {
  // Empty options skip the catalog and use the fallback; both auth paths pass empty options, so
  // identity is reached before any catalog exists.
  if (opts.empty()) return fallback;
  opts.ApplyDefaults(kIdentityType);
  // Before a successful authentication there is no locator, which reports not found.
  if (!client.EndpointLocator) return Fail(ErrEndpointNotFound());
  return client.EndpointLocator(opts);
}

}  // namespace

gw::Result<ServiceClient> NewIdentityV3(ProviderClient& client, EndpointOpts opts) {
  // The chosen URL is reduced by BaseEndpoint and "v3/" appended to the normalized base, so the
  // service endpoint always ends in "v3/".
  auto url = serviceURL(client, std::move(opts), client.IdentityBase + "v3/");
  if (!url) return Fail(url.error());
  auto base = utils::BaseEndpoint(*url);
  if (!base) return Fail(base.error());
  ServiceClient service;
  service.ProviderClient = &client;
  service.Endpoint = NormalizeURL(*base) + "v3/";
  service.Type = kIdentityType;
  return service;
}

gw::Result<ServiceClient> NewIdentityV2(ProviderClient& client, EndpointOpts opts) {
  auto url = serviceURL(client, std::move(opts), client.IdentityBase + "v2.0/");
  if (!url) return Fail(url.error());
  ServiceClient service;
  service.ProviderClient = &client;
  // The v2.0 URL is used as found, without reducing it to a base.
  service.Endpoint = *url;
  service.Type = kIdentityType;
  return service;
}

gw::Result<std::shared_ptr<ProviderClient>> NewClient(std::string_view endpoint) {
  auto base = utils::BaseEndpoint(endpoint);
  if (!base) return Fail(base.error());
  auto client = std::make_shared<ProviderClient>();
  // IdentityEndpoint keeps the full normalized URL, while IdentityBase holds its base, from which
  // the v3 and v2.0 defaults are built.
  client->IdentityEndpoint = NormalizeURL(std::string(endpoint));
  client->IdentityBase = NormalizeURL(*base);
  client->UseTokenLock();
  return client;
}

gw::Result<void> Authenticate(ProviderClient& client, const AuthOptions& options) {
  AuthOptions copy = options;
  auto chosen = utils::ChooseVersion(client, recognizedVersions());
  if (!chosen) return Fail(chosen.error());
  // The chosen endpoint overrides the service endpoint when non-empty; every version other than
  // "v3" goes to v2auth.
  if (chosen->version.ID == "v3") return v3auth(client, chosen->endpoint, copy, EndpointOpts{});
  return v2auth(client, chosen->endpoint, copy, EndpointOpts{});
}

gw::Result<std::shared_ptr<ProviderClient>> AuthenticatedClient(const AuthOptions& options) {
  auto client = NewClient(options.IdentityEndpoint);
  if (!client) return Fail(client.error());
  // On failure the new client is dropped and only the error is returned.
  if (auto authenticated = Authenticate(**client, options); !authenticated) {
    return Fail(authenticated.error());
  }
  return client;
}

}  // namespace gw::cloud::openstack
