#pragma once

#include <string>

#include "base/result.hpp"
#include "cloud/openstack/identity/v2/tokens/tokens.hpp"
#include "cloud/openstack/identity/v3/tokens/tokens.hpp"
#include "cloud/provider_client.hpp"

namespace gw::cloud::openstack {

// The URL of the first v3 catalog endpoint of the options' type (and name, when given) whose
// interface is the availability and whose region matches when a region is given.
gw::Result<std::string> V3EndpointURL(const identity::v3::tokens::ServiceCatalog& catalog,
                                      const EndpointOpts& opts);

// The availability's URL of the first v2.0 catalog endpoint of the options' type (and name)
// in the options' region (any region when none is given).
gw::Result<std::string> V2EndpointURL(const identity::v2::tokens::ServiceCatalog& catalog,
                                      const EndpointOpts& opts);

}  // namespace gw::cloud::openstack
