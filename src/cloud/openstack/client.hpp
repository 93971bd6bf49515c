#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "cloud/openstack/auth_options.hpp"
#include "cloud/openstack/utils/choose_version.hpp"
#include "cloud/provider_client.hpp"
#include "cloud/service_client.hpp"

namespace gw::cloud::openstack {

// The identity service type.
inline constexpr std::string_view kIdentityType = "identity";

// A client for the options' identity endpoint holding a token obtained with the options.
gw::Result<std::shared_ptr<ProviderClient>> AuthenticatedClient(const AuthOptions& options);

// A client for an identity endpoint, without a token.
gw::Result<std::shared_ptr<ProviderClient>> NewClient(std::string_view endpoint);

// Obtains a token for the client with the options, by Identity API v3 or v2.0.
gw::Result<void> Authenticate(ProviderClient& client, const AuthOptions& options);

// The identity v3 service of the client: its IdentityBase, or the catalog's URL when endpoint
// options are given.
gw::Result<ServiceClient> NewIdentityV3(ProviderClient& client, EndpointOpts opts);
// The identity v2.0 service of the client.
gw::Result<ServiceClient> NewIdentityV2(ProviderClient& client, EndpointOpts opts);

}  // namespace gw::cloud::openstack
