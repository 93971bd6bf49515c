/*
 * Picks a service URL out of a token's catalog for endpoint options, in the v3 or the v2.0 catalog
 * shape. Both scan entries in order, match the type and, when given, the name, and return the
 * first fitting endpoint's URL normalized; when nothing fits the result is ErrEndpointNotFound.
 */
#include "cloud/openstack/endpoint_location.hpp"

#include "cloud/openstack/errors.hpp"

namespace gw::cloud::openstack {
namespace {

bool knownAvailability(std::string_view availability) {
  return availability == "admin" || availability == "public" || availability == "internal";
}

template <class Entry>
bool entryMatches(const Entry& entry, const EndpointOpts& opts) {
  return entry.Type == opts.Type && (opts.Name.empty() || entry.Name == opts.Name);
}

}  // namespace

gw::Result<std::string> V3EndpointURL(const identity::v3::tokens::ServiceCatalog& catalog,
                                      const EndpointOpts& opts) {
  for (const auto& entry : catalog.Entries) {
    if (!entryMatches(entry, opts)) continue;
    for (const auto& endpoint : entry.Endpoints) {
      // The availability is only checked once a matching entry has an endpoint, so an unknown
      // availability with no matching endpoints reports not found instead.
      if (!knownAvailability(opts.Availability)) {
        return Fail(ErrInvalidAvailabilityProvided(opts.Availability));
      }
      if (endpoint.Interface != opts.Availability) continue;
      // A region option matches either the endpoint's region name or its region ID.
      if (opts.Region.empty() || opts.Region == endpoint.Region ||
          opts.Region == endpoint.RegionID) {
        return NormalizeURL(endpoint.URL);
      }
    }
  }
  return Fail(ErrEndpointNotFound());
}

gw::Result<std::string> V2EndpointURL(const identity::v2::tokens::ServiceCatalog& catalog,
                                      const EndpointOpts& opts) {
  for (const auto& entry : catalog.Entries) {
    if (!entryMatches(entry, opts)) continue;
    for (const auto& endpoint : entry.Endpoints) {
      // The first endpoint in the region decides: an availability other than the three fails there
      // instead of trying further endpoints.
      if (!opts.Region.empty() && endpoint.Region != opts.Region) continue;
      if (opts.Availability == "public") return NormalizeURL(endpoint.PublicURL);
      if (opts.Availability == "internal") return NormalizeURL(endpoint.InternalURL);
      if (opts.Availability == "admin") return NormalizeURL(endpoint.AdminURL);
      return Fail(ErrInvalidAvailabilityProvided(opts.Availability));
    }
  }
  return Fail(ErrEndpointNotFound());
}

}  // namespace gw::cloud::openstack
