/*
 * Decides which identity API version to speak and at which endpoint. ChooseVersion first matches
 * the configured endpoint's suffix against the recognised versions. Failing that, it fetches the
 * version document at IdentityBase, decodes its "versions"."values" into VersionValue records
 * through the from_json overloads, and walks them against the recognised list. A version served at
 * the configured endpoint returns at once. Otherwise the highest-priority match with a usable
 * status is kept, and it must carry a "self" link.
 */
#include "cloud/openstack/utils/choose_version.hpp"

#include <algorithm>
#include <cctype>

#include "cloud/json_fields.hpp"

namespace gw::cloud::openstack::utils {
namespace {

struct Link {
  std::string Href;
  std::string Rel;
};

struct VersionValue {
  std::string ID;
  std::string Status;
  std::vector<Link> Links;
};

void from_json(const nlohmann::json& j, Link& l) {
  RequireObject(j, "a link");
  ReadMember(j, "href", l.Href);
  ReadMember(j, "rel", l.Rel);
}

void from_json(const nlohmann::json& j, VersionValue& v) {
  RequireObject(j, "a version");
  ReadMember(j, "id", v.ID);
  ReadMember(j, "status", v.Status);
  ReadMember(j, "links", v.Links);
}

// The "versions"."values" of a version document.
gw::Result<std::vector<VersionValue>> versionValues(const nlohmann::json& document) {
  std::vector<VersionValue> values;
  try {
    // A null document, or a null or missing "versions", gives an empty list, which ChooseVersion
    // turns into the no-supported-version error.
    if (document.is_null()) return values;
    RequireObject(document, "a version document");
    auto versions = document.find("versions");
    if (versions == document.end() || versions->is_null()) return values;
    RequireObject(*versions, "a version list");
    ReadMember(*versions, "values", values);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return values;
}

// The "href" of the last "self" link, ending in "/"; empty without one.
std::string selfEndpoint(const VersionValue& value) {
  std::string endpoint;
  // Later self links overwrite earlier ones, so the last one wins.
  for (const auto& link : value.Links) {
    if (link.Rel == "self") endpoint = NormalizeURL(link.Href);
  }
  return endpoint;
}

}  // namespace

bool IsUsableStatus(std::string_view status) {
  // The status is lower-cased first, so "CURRENT" and "Stable" count too; any other status,
  // including an empty one, does not.
  std::string lower(status);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "current" || lower == "supported" || lower == "stable";
}

gw::Result<ChosenVersion> ChooseVersion(ProviderClient& client,
                                        const std::vector<Version>& recognized) {
  const std::string identity_endpoint = NormalizeURL(client.IdentityEndpoint);

  // A versioned endpoint needs no request.
  for (const auto& version : recognized) {
    if (identity_endpoint.ends_with(version.Suffix))
      return ChosenVersion{version, identity_endpoint};
  }

  // Ask the service which versions it offers.
  nlohmann::json document;
  RequestOpts request;
  request.JSONResponse = &document;
  // 300 is accepted alongside 200, since the version document may come with either status.
  request.OkCodes = std::vector<int>{200, 300};
  auto sent = client.Request("GET", client.IdentityBase, request);
  if (sent.Err) return Fail(*sent.Err);
  auto values = versionValues(document);
  if (!values) return Fail(values.error());

  const Version* candidate = nullptr;
  std::string candidate_endpoint;
  for (const auto& value : *values) {
    std::string endpoint = selfEndpoint(value);
    for (const auto& version : recognized) {
      // This is a substring match, so a recognised ID of "v3" matches a listed "v3.14".
      if (value.ID.find(version.ID) == std::string::npos) continue;
      // The version served at the configured endpoint itself wins outright.
      if (endpoint == identity_endpoint) return ChosenVersion{version, endpoint};
      if (IsUsableStatus(value.Status) &&
          (candidate == nullptr || version.Priority > candidate->Priority)) {
        candidate = &version;
        candidate_endpoint = endpoint;
      }
    }
  }

  if (candidate == nullptr) {
    return Fail("No supported version available from endpoint " + client.IdentityBase);
  }
  // A usable candidate without a self link gives an error rather than falling back to
  // IdentityBase.
  if (candidate_endpoint.empty()) {
    return Fail("Endpoint missing in version " + candidate->ID + " response from " +
                client.IdentityBase);
  }
  return ChosenVersion{*candidate, candidate_endpoint};
}

}  // namespace gw::cloud::openstack::utils
