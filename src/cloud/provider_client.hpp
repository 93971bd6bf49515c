#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "cloud/errors.hpp"
#include "cloud/http_client.hpp"
#include "cloud/results.hpp"

namespace gw::cloud {

// The media type of every JSON body and reply.
inline constexpr std::string_view applicationJSON = "application/json";
// The fixed product part of the User-Agent header.
inline constexpr std::string_view kUserAgentProduct = "nimbostrava/2.0.0";

// Options for looking a service's endpoint up in a catalog.
struct EndpointOpts {
  std::string Type;
  std::string Name;
  std::string Region;
  std::string Availability;

  // An empty Type becomes the given type, an empty Availability "public".
  void ApplyDefaults(std::string_view type);
  bool empty() const {
    return Type.empty() && Name.empty() && Region.empty() && Availability.empty();
  }
};

// Finds a service's URL from endpoint options.
using EndpointLocator = std::function<gw::Result<std::string>(const EndpointOpts&)>;

// Texts placed before the fixed product in the User-Agent header.
struct UserAgent {
  std::vector<std::string> prepend;

  void Prepend(std::string text) { prepend.insert(prepend.begin(), std::move(text)); }
  // The header's value: the prepended texts and the product, joined with blanks.
  std::string Join() const;
};

// Per-request options.
struct RequestOpts {
  // A body sent as compact JSON.
  std::optional<nlohmann::json> JSONBody;
  // A body sent unchanged.
  std::optional<std::string> RawBody;
  // Receives the decoded reply body.
  nlohmann::json* JSONResponse = nullptr;
  // Accepted status codes; none means the method's defaults.
  std::optional<std::vector<int>> OkCodes;
  // Extra headers; an empty value removes the header.
  HeaderMap MoreHeaders;
  // Status-specific conversions of failures.
  std::shared_ptr<const StatusErrorContext> ErrorContext;
  // Hand the reply body to the caller instead of discarding it.
  bool KeepResponseBody = false;
};

// What a request gives back: the reply when one is handed over, and the error. A failed status
// comes with both.
struct RequestResult {
  std::optional<HttpResponse> Response;
  std::optional<Error> Err;

  bool ok() const { return !Err; }
};

// The accepted status codes of a method when the request names none.
std::vector<int> defaultOkCodes(std::string_view method);

// The URL with "/" appended unless it already ends in one.
std::string NormalizeURL(std::string url);

// The holder of one authentication's token, through which every request is sent. Several
// threads may use one client at once. A copy shares the original's locks (a throwaway copy for
// re-authentication is made that way); a re-authentication routine installed on a client refers
// to that client, so such a client must stay where it is while it is in use.
class ProviderClient {
 public:
  // Base URL of the identity service without any version path; ends in "/".
  std::string IdentityBase;
  // The identity endpoint as configured; ends in "/".
  std::string IdentityEndpoint;
  // Installed after authentication: finds a service's URL in the catalog.
  cloud::EndpointLocator EndpointLocator;
  // Sends every request.
  cloud::HTTPClient HTTPClient;
  cloud::UserAgent UserAgent;
  // Re-authentication routine; empty unless the authentication installs one.
  std::function<gw::Result<void>()> ReauthFunc;
  // When set, every request is cancelled once a stop is requested.
  std::optional<std::stop_token> Context;

  // Creates the token lock and the re-authentication lock.
  void UseTokenLock();

  // The current token, empty when none.
  std::string Token() const;
  // Sets the token and clears the authentication result.
  void SetToken(std::string token);
  // Takes the token from an authentication result (none clears both).
  gw::Result<void> SetTokenAndAuthResult(std::shared_ptr<const AuthResult> result);
  // The authentication result the token was taken from.
  std::shared_ptr<const AuthResult> GetAuthResult() const;
  // Copies another client's token and authentication result.
  void CopyTokenFrom(const ProviderClient& other);

  bool IsThrowaway() const;
  void SetThrowaway(bool throwaway);

  // Renews the token once for all callers that meet a 401 at the same time; previous_token is
  // the token the failed request was sent with.
  gw::Result<void> Reauthenticate(const std::string& previous_token);

  // The headers that carry the token: none for a throwaway client or without a token. Waits
  // for a running re-authentication first.
  HeaderMap AuthenticatedHeaders() const;

  // Sends a request: headers, accepted codes, JSON decoding, typed errors and one repeat after
  // a successful re-authentication on 401.
  RequestResult Request(const std::string& method, const std::string& url, RequestOpts& options);

 private:
  // The outcome of one re-authentication, shared by every caller waiting for it.
  struct reauthFuture {
    std::promise<std::optional<Error>> done;
    std::shared_future<std::optional<Error>> result = done.get_future().share();

    std::optional<Error> Get() const { return result.get(); }
    void Set(std::optional<Error> err) { done.set_value(std::move(err)); }
  };
  struct reauthlock {
    std::shared_mutex mutex;
    std::shared_ptr<reauthFuture> ongoing;
  };

  RequestResult doRequest(const std::string& method, const std::string& url, RequestOpts& options,
                          bool reauthenticated);

  std::string token_id_;
  std::shared_ptr<const AuthResult> auth_result_;
  bool throwaway_ = false;
  std::shared_ptr<std::shared_mutex> mut_;
  std::shared_ptr<reauthlock> reauthmut_;
};

}  // namespace gw::cloud
