#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/provider_client.hpp"

namespace gw::cloud {

// One service's base URL bound to the provider client whose token and HTTP client it uses. It
// refers to the provider client and does not own it.
struct ServiceClient {
  cloud::ProviderClient* ProviderClient = nullptr;
  // The service's base URL, ending in "/".
  std::string Endpoint;
  // When non-empty, the base of resource URLs instead of Endpoint.
  std::string ResourceBase;
  // The service type, for example "identity".
  std::string Type;
  // The requested API microversion; empty for none.
  std::string Microversion;
  // Headers added to every request of this service.
  HeaderMap MoreHeaders;

  std::string ResourceBaseURL() const { return ResourceBase.empty() ? Endpoint : ResourceBase; }
  // ResourceBaseURL followed by the parts joined with "/".
  std::string ServiceURL(std::initializer_list<std::string_view> parts) const;

  RequestResult Get(const std::string& url, nlohmann::json* response,
                    std::optional<RequestOpts> options = std::nullopt);
  RequestResult Post(const std::string& url, std::optional<nlohmann::json> body,
                     nlohmann::json* response, std::optional<RequestOpts> options = std::nullopt);
  RequestResult Request(const std::string& method, const std::string& url, RequestOpts& options);

 private:
  void initReqOpts(std::optional<nlohmann::json> body, nlohmann::json* response,
                   RequestOpts& options) const;
  void setMicroversionHeader(RequestOpts& options) const;
};

}  // namespace gw::cloud
