#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "cloud/provider_client.hpp"

namespace gw::cloud::openstack::utils {

// A recognised identity API version.
struct Version {
  std::string ID;
  std::string Suffix;
  int Priority = 0;
};

// The version chosen and the endpoint to speak it at.
struct ChosenVersion {
  Version version;
  std::string endpoint;
};

// The status values of a version document that count as usable (compared in lower case).
bool IsUsableStatus(std::string_view status);

// Picks the identity API version to speak: by the endpoint's suffix without any request, else
// from the version document at the client's IdentityBase.
gw::Result<ChosenVersion> ChooseVersion(ProviderClient& client,
                                        const std::vector<Version>& recognized);

}  // namespace gw::cloud::openstack::utils
