/*
 * Builds URLs and requests for one service and forwards them to the provider client. Get and Post
 * fill a RequestOpts through initReqOpts, which attaches the body, the response target and any
 * microversion headers. Request then lays the service's own MoreHeaders over those options and
 * hands them to ProviderClient.
 */
#include "cloud/service_client.hpp"

namespace gw::cloud {

// Parts are appended as given, with no escaping or slash trimming. With a base of "E/" and parts
// {"servers", "x"}, the result is "E/servers/x".
std::string ServiceClient::ServiceURL(std::initializer_list<std::string_view> parts) const {
  std::string url = ResourceBaseURL();
  bool first = true;
  for (auto part : parts) {
    if (!first) url += '/';
    url += part;
    first = false;
  }
  return url;
}

void ServiceClient::initReqOpts(std::optional<nlohmann::json> body, nlohmann::json* response,
                                RequestOpts& options) const {
  // Only a present body or a non-null response target is set. Values already in caller-supplied
  // options survive when these are absent.
  if (body) options.JSONBody = std::move(body);
  if (response) options.JSONResponse = response;
  if (!Microversion.empty()) setMicroversionHeader(options);
}

void ServiceClient::setMicroversionHeader(RequestOpts& options) const {
  // Each listed type also gets its own service-specific version header. Other non-empty types get
  // only the generic header below.
  if (Type == "compute") {
    options.MoreHeaders["X-OpenStack-Nova-API-Version"] = Microversion;
  } else if (Type == "sharev2") {
    options.MoreHeaders["X-OpenStack-Manila-API-Version"] = Microversion;
  } else if (Type == "volume") {
    options.MoreHeaders["X-OpenStack-Volume-API-Version"] = Microversion;
  } else if (Type == "baremetal") {
    options.MoreHeaders["X-OpenStack-Ironic-API-Version"] = Microversion;
  } else if (Type == "baremetal-introspection") {
    options.MoreHeaders["X-OpenStack-Ironic-Inspector-API-Version"] = Microversion;
  }
  // With Type "compute" and Microversion "2.1", both headers are set, and the generic one reads
  // "compute 2.1".
  if (!Type.empty()) options.MoreHeaders["OpenStack-API-Version"] = Type + " " + Microversion;
}

RequestResult ServiceClient::Get(const std::string& url, nlohmann::json* response,
                                 std::optional<RequestOpts> options) {
  RequestOpts opts = options ? std::move(*options) : RequestOpts{};
  // Passing nullopt leaves any JSONBody already in the caller's options untouched.
  initReqOpts(std::nullopt, response, opts);
  return Request("GET", url, opts);
}

RequestResult ServiceClient::Post(const std::string& url, std::optional<nlohmann::json> body,
                                  nlohmann::json* response, std::optional<RequestOpts> options) {
  RequestOpts opts = options ? std::move(*options) : RequestOpts{};
  initReqOpts(std::move(body), response, opts);
  return Request("POST", url, opts);
}

RequestResult ServiceClient::Request(const std::string& method, const std::string& url,
                                     RequestOpts& options) {
  // Service headers are assigned last, so they replace a same-named header from the options or
  // from the microversion step.
  for (const auto& [name, value] : MoreHeaders) options.MoreHeaders[name] = value;
  return ProviderClient->Request(method, url, options);
}

}  // namespace gw::cloud
