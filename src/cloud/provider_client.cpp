/*
 * Implements the ProviderClient that every cloud request goes through, plus helpers for endpoint
 * options, the User-Agent and default status codes. The token and authentication result are
 * guarded by mut_, and the throwaway flag and the running re-authentication by reauthmut_. Both
 * locks exist only after UseTokenLock; without them every accessor runs unlocked. Request builds
 * the headers, sends through HTTPClient, checks the status and decodes JSON. On a 401 it calls
 * Reauthenticate, which lets one caller run ReauthFunc while others wait on a shared future, and
 * then repeats the request once.
 */
#include "cloud/provider_client.hpp"

#include <algorithm>
#include <mutex>

#include "cloud/request_log.hpp"

namespace gw::cloud {

void EndpointOpts::ApplyDefaults(std::string_view type) {
  if (Type.empty()) Type = type;
  if (Availability.empty()) Availability = "public";
}

std::string UserAgent::Join() const {
  std::string value;
  // Each prepended text is followed by a blank: {"a", "b"} gives "a b nimbostrava/2.0.0".
  for (const auto& text : prepend) value += text + " ";
  return value + std::string(kUserAgentProduct);
}

std::vector<int> defaultOkCodes(std::string_view method) {
  if (method == "GET" || method == "HEAD") return {200};
  if (method == "POST" || method == "PUT") return {201, 202};
  if (method == "PATCH") return {200, 202, 204};
  if (method == "DELETE") return {202, 204};
  // Any other method has no defaults, so without OkCodes every status counts as failed.
  return {};
}

std::string NormalizeURL(std::string url) {
  // An empty URL becomes "/".
  if (!url.ends_with('/')) url += '/';
  return url;
}

void ProviderClient::UseTokenLock() {
  mut_ = std::make_shared<std::shared_mutex>();
  reauthmut_ = std::make_shared<reauthlock>();
}

std::string ProviderClient::Token() const {
  // Without UseTokenLock no lock exists, and the read is unguarded.
  if (!mut_) return token_id_;
  std::shared_lock lock(*mut_);
  return token_id_;
}

void ProviderClient::SetToken(std::string token) {
  std::unique_lock<std::shared_mutex> lock;
  if (mut_) lock = std::unique_lock(*mut_);
  token_id_ = std::move(token);
  // A token set directly no longer comes from any stored result, so the result is dropped.
  auth_result_.reset();
}

gw::Result<void> ProviderClient::SetTokenAndAuthResult(std::shared_ptr<const AuthResult> result) {
  std::string token;
  if (result) {
    // The ID is extracted before locking, so a failure leaves both the token and the result
    // unchanged.
    auto extracted = result->ExtractTokenID();
    if (!extracted) return Fail(extracted.error());
    token = std::move(*extracted);
  }
  std::unique_lock<std::shared_mutex> lock;
  if (mut_) lock = std::unique_lock(*mut_);
  token_id_ = std::move(token);
  auth_result_ = std::move(result);
  return {};
}

std::shared_ptr<const AuthResult> ProviderClient::GetAuthResult() const {
  std::shared_lock<std::shared_mutex> lock;
  if (mut_) lock = std::shared_lock(*mut_);
  return auth_result_;
}

void ProviderClient::CopyTokenFrom(const ProviderClient& other) {
  std::unique_lock<std::shared_mutex> lock;
  if (mut_) lock = std::unique_lock(*mut_);
  // A throwaway copy shares this client's lock, which is already held.
  std::shared_lock<std::shared_mutex> other_lock;
  // Comparing the mutexes rather than the clients also covers a client copying from itself.
  if (other.mut_ && other.mut_ != mut_) other_lock = std::shared_lock(*other.mut_);
  token_id_ = other.token_id_;
  auth_result_ = other.auth_result_;
}

bool ProviderClient::IsThrowaway() const {
  std::shared_lock<std::shared_mutex> lock;
  // The throwaway flag is guarded by the re-authentication lock, not by the token lock.
  if (reauthmut_) lock = std::shared_lock(reauthmut_->mutex);
  return throwaway_;
}

void ProviderClient::SetThrowaway(bool throwaway) {
  std::unique_lock<std::shared_mutex> lock;
  if (reauthmut_) lock = std::unique_lock(reauthmut_->mutex);
  throwaway_ = throwaway;
}

gw::Result<void> ProviderClient::Reauthenticate(const std::string& previous_token) {
  // Without a routine there is nothing to renew, and success is returned. Without the lock, each
  // caller runs the routine directly.
  if (!ReauthFunc) return {};
  if (!reauthmut_) return ReauthFunc();

  // Join a re-authentication that is already running, or become the one that runs it.
  auto mine = std::make_shared<reauthFuture>();
  std::shared_ptr<reauthFuture> running;
  {
    std::unique_lock lock(reauthmut_->mutex);
    running = reauthmut_->ongoing;
    // Only the first caller installs its future; later callers find it under the same lock.
    if (!running) reauthmut_->ongoing = mine;
  }
  if (running) {
    // Waiters share the runner's outcome: its error, or success.
    auto err = running->Get();
    if (err) return Fail(*err);
    return {};
  }

  // When the token changed since the failed request was sent, someone else has renewed it.
  gw::Result<void> outcome;
  // An empty previous token always renews. A token that no longer matches skips ReauthFunc, and
  // success is reported.
  if (previous_token.empty() || previous_token == Token()) outcome = ReauthFunc();

  std::unique_lock lock(reauthmut_->mutex);
  // The future is completed and cleared under the lock, so a caller arriving afterwards starts a
  // new run instead of reading a finished one.
  reauthmut_->ongoing->Set(outcome ? std::nullopt : std::optional<Error>(outcome.error()));
  reauthmut_->ongoing.reset();
  return outcome;
}

HeaderMap ProviderClient::AuthenticatedHeaders() const {
  std::shared_ptr<reauthFuture> running;
  if (reauthmut_) {
    std::shared_lock lock(reauthmut_->mutex);
    // The flag is read under the same lock that SetThrowaway takes.
    if (throwaway_) return {};
    running = reauthmut_->ongoing;
  } else if (throwaway_) {
    return {};
  }
  // Wait outside the lock, so the re-authentication can finish.
  if (running) running->Get();
  // The token is read after any wait, so it is the renewed one.
  std::string token = Token();
  if (token.empty()) return {};
  return {{"X-Auth-Token", token}};
}

RequestResult ProviderClient::Request(const std::string& method, const std::string& url,
                                      RequestOpts& options) {
  return doRequest(method, url, options, false);
}

RequestResult ProviderClient::doRequest(const std::string& method, const std::string& url,
                                        RequestOpts& options, bool reauthenticated) {
  RequestResult out;
  auto fail = [&out](Error error) {
    out.Err = std::move(error);
    return out;
  };

  // Body: JSON or raw, never both.
  HttpRequest request{.Method = method, .URL = url, .Header = {}, .Body = std::nullopt};
  bool json_body = false;
  if (options.JSONBody && options.RawBody) {
    return fail(Error("please provide only one of JSONBody or RawBody to nimbostrava.Request()"));
  }
  if (options.JSONBody) {
    try {
      request.Body = options.JSONBody->dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(Error(e.what()));
    }
    json_body = true;
  }
  if (options.KeepResponseBody && options.JSONResponse) {
    return fail(Error("cannot use KeepResponseBody when JSONResponse is not nil"));
  }
  if (options.RawBody) request.Body = *options.RawBody;
  // Validation comes after the body is prepared, so a body encoding failure is reported first.
  if (auto valid = ValidateRequest(method, url); !valid) return fail(valid.error());

  // Headers, in this order; the token comes last so that it always wins.
  if (json_body) request.Header.Set("Content-Type", std::string(applicationJSON));
  request.Header.Set("Accept", std::string(applicationJSON));
  request.Header.Set("User-Agent", UserAgent.Join());
  for (const auto& [name, value] : options.MoreHeaders) {
    // An empty value deletes a header set earlier, such as Accept.
    if (value.empty()) {
      request.Header.Del(name);
    } else {
      request.Header.Set(name, value);
    }
  }
  for (const auto& [name, value] : AuthenticatedHeaders()) request.Header.Set(name, value);
  // The token actually sent is remembered so that Reauthenticate can tell whether another caller
  // renewed it in the meantime.
  const std::string sent_token = request.Header.Get("X-Auth-Token");

  auto sent = HTTPClient.Do(request, Context);
  if (!sent) return fail(sent.error());
  HttpResponse& response = *sent;

  // A POST without OkCodes accepts 201 and 202, so a 200 reply counts as a failure.
  const std::vector<int> ok_codes = options.OkCodes ? *options.OkCodes : defaultOkCodes(method);
  bool accepted =
      std::find(ok_codes.begin(), ok_codes.end(), response.StatusCode) != ok_codes.end();

  if (accepted) {
    if (options.JSONResponse) {
      // A 204 has no body, so nothing is decoded. A decode that yields nothing also leaves
      // JSONResponse as it was.
      if (response.StatusCode != 204) {
        auto decoded = DecodeOneJSON(response.Body);
        if (!decoded) return fail(decoded.error());
        if (*decoded) *options.JSONResponse = std::move(**decoded);
      }
      // Once decoded, the raw body is dropped; KeepResponseBody cannot be combined with
      // JSONResponse.
      response.Body.clear();
    } else if (!options.KeepResponseBody) {
      response.Body.clear();
    }
    out.Response = std::move(response);
    return out;
  }

  // A failed status: the rendering for the diagnostic log, then the typed error.
  if (DiagnosticLog().Enabled(LogLevel::Debug)) {
    if (auto rendered = RenderCurl(request)) DiagnosticLog().Log(LogLevel::Debug, *rendered);
  }
  ErrUnexpectedResponseCode record;
  record.URL = url;
  record.Method = method;
  record.Expected = ok_codes;
  record.Actual = response.StatusCode;
  record.Body = std::move(response.Body);
  record.ResponseHeader = response.Header;
  // The body was moved into the record; clearing makes the moved-from string certainly empty
  // before the response is handed back.
  response.Body.clear();

  // Only the first attempt re-authenticates. The repeat passes true, so a second 401 becomes an
  // ordinary error.
  if (response.StatusCode == 401 && ReauthFunc && !reauthenticated) {
    if (auto renewed = Reauthenticate(sent_token); !renewed) {
      return fail(ErrUnableToReauthenticate(record.toError()));
    }
    RequestResult again = doRequest(method, url, options, true);
    // A failing repeat is wrapped, so callers can tell that it failed after renewing.
    if (again.Err) return fail(ErrErrorAfterReauthentication(*again.Err));
    return again;
  }

  // A conversion for this status from the request's error context takes precedence over the
  // default error.
  const StatusConversion* convert =
      options.ErrorContext ? options.ErrorContext->forStatus(response.StatusCode) : nullptr;
  out.Err = convert ? (*convert)(record) : DefaultStatusError(record);
  // The response travels with the error, so callers can still read its headers.
  out.Response = std::move(response);
  return out;
}

}  // namespace gw::cloud
