/*
 * Resolves the VNC server for a /ws request. resolve takes the identity token from the query or
 * authenticates with the query's credentials, then getVncInfo builds the URL with VncInfoUrl,
 * sends it and decodes the reply with DecodeJsonResult. Both blocking calls run on one shared
 * worker pool while the coroutine waits. getVncBackend wraps it all and turns an exception into an
 * empty backend.
 */
#include "main/vnc_backend.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/worker_pool.hpp"
#include "cloud/http_client.hpp"
#include "cloud/openstack/client.hpp"
#include "conf/app_config.hpp"
#include "http/query.hpp"
#include "logging/core/stacktrace.hpp"
#include "logging/logging.hpp"

namespace gw::main {
namespace {

namespace net = boost::asio;
using nlohmann::json;

// Threads on which identity and API requests wait; more requests than threads queue.
constexpr std::size_t kRequestThreads = 16;
constexpr std::chrono::seconds kDefaultApiTimeout{30};

// Built once, on first use, and shared by every request for the rest of the program.
WorkerPool& requestWorkers() {
  static WorkerPool pool(kRequestThreads);
  return pool;
}

// An ApiTimeout of zero or less falls back to 30 s; for example, 5 gives 5000 ms.
std::chrono::milliseconds apiTimeout() {
  auto seconds = conf::Conf.AppInfo.ApiTimeout;
  if (seconds <= 0) return kDefaultApiTimeout;
  return std::chrono::seconds(seconds);
}

// The characters that may stand in a path segment unencoded: ASCII letters, digits, '-', '_', '~'
// and '.'.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~' || c == '.';
}

// One path segment, percent-encoded so that it can add no segment, query or fragment; a segment
// of dots alone is encoded too, so it cannot climb the path.
std::string pathSegment(std::string_view text) {
  bool dots_only = text.find_first_not_of('.') == std::string_view::npos;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (unreserved(c) && !(dots_only && c == '.')) {
      out.push_back(c);
    } else {
      // Every other byte becomes %XY in upper-case hex: '/' becomes %2F, and an instance id of
      // '..' becomes %2E%2E.
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return out;
}

// Any number is named number and a boolean bool; other types use the library's own name.
std::string jsonType(const json& value) {
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  return value.type_name();
}

// For example, a numeric port gives: json: cannot unmarshal number into field data.port of type
// string.
Error mismatch(const json& value, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + jsonType(value) + " into field " + std::string(field) +
               " of type " + std::string(type));
}

// ASCII case-insensitive equality, so Code, CODE and code all match code; different lengths never
// match.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Null leaves out untouched, so the field keeps its default and no error is raised.
Result<void> decodeText(const json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(mismatch(value, field, "string"));
  out = value.get<std::string>();
  return {};
}

Result<void> decodeInfo(const json& value, VncInfo& info) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(mismatch(value, "data", "VncInfo"));
  // Unknown keys are skipped; if keys differ only in case, each is decoded and the last one
  // visited wins.
  for (const auto& [key, member] : value.items()) {
    Result<void> ok;
    if (sameKey(key, "address"))
      ok = decodeText(member, "data.address", info.Address);
    else if (sameKey(key, "port"))
      ok = decodeText(member, "data.port", info.Port);
    if (!ok) return ok;
  }
  return {};
}

// The address of the API server's reply, or the failure it reports.
Result<std::string> vncAddress(const cloud::HttpResponse& response) {
  auto result = DecodeJsonResult(response.Body);
  if (!result) return Fail(result.error());
  // Any code other than 200 fails with the server's own message, whatever the HTTP status was.
  if (result->Code != 200) return Fail(result->Message);
  return result->Data.Address + ":" + result->Data.Port;
}

// Prints the calling thread's stack on standard error.
void printStack(const std::source_location& where = std::source_location::current()) {
  logging::core::Buffer stack;
  if (logging::core::AppendStack(stack, where)) {
    stack.push_back('\n');
    std::fwrite(stack.data(), 1, stack.view().size(), stderr);
    std::fflush(stderr);
  }
}

// A token in the query takes precedence; only when it is absent are the three credentials read,
// and a missing one fails with getQuery's error.
net::awaitable<Result<proxy::Backend>> resolve(const http::Request& request) {
  std::string_view target = request.target();
  std::string token;
  if (auto given = http::getQuery(target, "token")) {
    token = std::move(*given);
  } else {
    auto username = http::getQuery(target, "username");
    if (!username) co_return Fail(username.error());
    auto password = http::getQuery(target, "password");
    if (!password) co_return Fail(password.error());
    auto project = http::getQuery(target, "project_name");
    if (!project) co_return Fail(project.error());

    cloud::openstack::AuthOptions options;
    options.IdentityEndpoint = conf::Conf.Identity.EndPoint;
    options.Username = *username;
    options.Password = *password;
    options.TenantName = *project;
    options.DomainName = "default";
    options.Scope = cloud::openstack::AuthScope{.ProjectName = *project, .DomainName = "default"};
    // The options move into the job, so the job owns everything it uses while this coroutine
    // waits.
    auto authenticate = [options = std::move(options)] {
      return cloud::openstack::AuthenticatedClient(options);
    };
    auto client = co_await requestWorkers().Run(std::move(authenticate));
    if (!client) {
      logging::Errorf("failed to authenticate client due to %v", client.error());
      co_return Fail(client.error());
    }
    // Only the token is kept; the authenticated client goes out of scope at the end of this
    // branch.
    token = (*client)->Token();
  }
  auto instance_id = http::getQuery(target, "instanceId");
  if (!instance_id) co_return Fail(instance_id.error());
  auto address = co_await getVncInfo(std::move(token), *instance_id);
  if (!address) co_return Fail(address.error());
  co_return proxy::Backend{std::move(*address), std::move(*instance_id)};
}

}  // namespace

Result<JsonResult> DecodeJsonResult(std::string_view body) {
  // Parsed without exceptions: malformed input yields a discarded value instead of throwing.
  json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Fail("invalid JSON in the API server's reply");
  if (!document.is_object()) return Fail(mismatch(document, "", "JsonResult"));
  JsonResult result;
  for (const auto& [key, member] : document.items()) {
    Result<void> ok;
    if (sameKey(key, "code")) {
      // Only an integer is accepted: 200.0 or "200" is an error, and null leaves Code at 0, which
      // vncAddress rejects as non-200.
      if (member.is_number_integer()) {
        result.Code = member.get<std::int64_t>();
      } else if (!member.is_null()) {
        ok = Fail(mismatch(member, "code", "int"));
      }
    } else if (sameKey(key, "message")) {
      ok = decodeText(member, "message", result.Message);
    } else if (sameKey(key, "data")) {
      ok = decodeInfo(member, result.Data);
    }
    if (!ok) return Fail(ok.error());
  }
  return result;
}

Result<std::string> VncInfoUrl(std::string_view api_server, std::string_view instance_id) {
  std::string url =
      "http://" + std::string(api_server) + "/instances/" + pathSegment(instance_id) + "/vnc";
  // The configured server must be an authority alone: a host and perhaps a port.
  auto authority = boost::urls::parse_authority(api_server);
  if (api_server.empty() || !authority || authority->has_userinfo()) {
    return Fail("parse \"" + url + "\": invalid host \"" + std::string(api_server) + "\"");
  }
  if (auto valid = cloud::ValidateRequest("GET", url); !valid) return Fail(valid.error());
  return url;
}

net::awaitable<Result<std::string>> getVncInfo(std::string token, std::string instance_id) {
  auto url = VncInfoUrl(conf::Conf.AppInfo.ApiServer, instance_id);
  // A refused URL is rebuilt the same way for the log, so the log shows what was attempted.
  logging::Info("get vnc url:" + (url ? *url
                                      : "http://" + conf::Conf.AppInfo.ApiServer + "/instances/" +
                                            pathSegment(instance_id) + "/vnc"));
  logging::Trace("the vnc url request carries an X-Auth-Token");
  if (!url) co_return Fail(url.error());

  cloud::HttpRequest request;
  request.Method = "GET";
  request.URL = *url;
  request.Header.Set("X-Auth-Token", token);
  cloud::HTTPClient client;
  client.Timeout = apiTimeout();
  // The job is a named value: GCC 12 mishandles a lambda temporary passed straight into a
  // coroutine's by-value parameter.
  auto send = [client, request = std::move(request)] { return client.Do(request); };
  // The job holds its own copy of the client and the moved request, so nothing it uses lives in
  // this coroutine's frame.
  auto response = co_await requestWorkers().Run(std::move(send));
  if (!response) {
    logging::Error(response.error().message());
    co_return Fail(response.error());
  }
  // The HTTP status is not looked at: the reply's own code says whether it worked.
  auto address = vncAddress(*response);
  if (!address) co_return Fail(address.error());
  logging::Info("vnc tcp address:" + *address);
  co_return std::move(*address);
}

net::awaitable<Result<proxy::Backend>> getVncBackend(const http::Request& request) {
  // A fault that is no error result must not end the process: it leaves the relay an empty
  // address, whose dial fails and is logged there.
  try {
    co_return co_await resolve(request);
  } catch (const std::exception&) {
    printStack();
  }
  co_return proxy::Backend{};
}

}  // namespace gw::main
