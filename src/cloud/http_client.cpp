/*
 * Sends one HTTP request over a libcurl easy handle and returns the whole reply. ValidateRequest
 * checks the method and URL first; Do then sets up a fresh handle (timeouts, proxy from the
 * environment, method and body, header list), runs the blocking transfer, and turns libcurl
 * failures into errors naming the method and URL. The body, header and progress callbacks all
 * receive a Transfer on Do's stack: the first two fill its response, the third polls its stop
 * token. Only libcurl's global initialisation is shared between calls.
 */
#include "cloud/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>

namespace gw::cloud {
namespace {

// libcurl's global setup must run once before any easy handle and is not thread-safe; call_once
// guards it when several threads call Do at once.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks fill while a transfer runs.
struct Transfer {
  HttpResponse response;
  const std::optional<std::stop_token>* cancel = nullptr;
};

// Returning the full byte count marks the chunk as consumed; any other value would make libcurl
// abort the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.Body.append(data, size * count);
  return size * count;
}

// All-blank input gives an empty string; "  text/plain\r\n" gives "text/plain".
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& response = static_cast<Transfer*>(user)->response;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply or a proxy's CONNECT): start over.
    response.Header = Headers();
    return size * count;
  }
  // Lines without a colon, like the blank line closing the block, are skipped; "Content-Type:
  // text/plain\r\n" adds that pair with the name kept as received.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    response.Header.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// Returning 1 ends curl_easy_perform with CURLE_ABORTED_BY_CALLBACK, which Do reports as canceled;
// without a token it never aborts.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<Transfer*>(user)->cancel;
  return (*cancel && (*cancel)->stop_requested()) ? 1 : 0;
}

// The upper-case name wins, and a variable set to an empty value counts as unset.
std::string envFirst(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// Lower-cased first, so "LocalHost" and "api.LOCALHOST" match; so does any address starting "127."
// and the IPv6 loopback with or without brackets.
bool isLoopback(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "[::1]" ||
         h == "::1";
}

// "PATCH" passes; "", "GE T" and any byte outside printable ASCII fail.
bool isToken(std::string_view method) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

}  // namespace

gw::Result<void> ValidateRequest(std::string_view method, std::string_view url) {
  if (!isToken(method)) return Fail("invalid method \"" + std::string(method) + "\"");
  // A URL without a scheme, such as "example.com/x", fails as a URI but parses as a relative
  // reference, and is reported as having the empty scheme.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed && boost::urls::parse_relative_ref(url)) {
    return Fail("unsupported protocol scheme \"\" in \"" + std::string(url) + "\"");
  }
  if (!parsed) return Fail("parse \"" + std::string(url) + "\": " + parsed.error().message());
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported protocol scheme \"" + std::string(parsed->scheme()) + "\"");
  }
  if (parsed->host().empty()) return Fail("http: no Host in request URL");
  return {};
}

gw::Result<HttpResponse> HTTPClient::Do(const HttpRequest& request,
                                        const std::optional<std::stop_token>& cancel) const {
  if (auto valid = ValidateRequest(request.Method, request.URL); !valid) return Fail(valid.error());
  auto url = boost::urls::parse_uri(request.URL);

  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("cannot create an HTTP transfer");
  CURL* h = easy.get();
  Transfer transfer;
  transfer.cancel = &cancel;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ConnectTimeout.count()));
  if (Timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // The progress callback, and with it cancellation, only runs while progress reporting is on.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  // The environment's proxy, chosen here rather than by libcurl so that the upper-case names
  // count too and loopback hosts are never proxied.
  bool https = url->scheme_id() == boost::urls::scheme::https;
  std::string proxy =
      https ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
  // An empty proxy string makes libcurl connect directly even when a proxy variable is set in the
  // environment.
  if (isLoopback(url->host())) proxy.clear();
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  std::string no_proxy = envFirst("NO_PROXY", "no_proxy");
  if (!no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  // Method and body.
  const std::string& method = request.Method;
  if (request.Body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body->data());
    // POSTFIELDS makes the request a POST; other verbs with a body, such as PUT, keep the body and
    // only rename the method.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // NOBODY makes libcurl send HEAD and read no body; GET is libcurl's default, so only other
    // body-less methods need CUSTOMREQUEST.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers as given, in order. libcurl's own defaults that the request does not set are
  // suppressed, so the wire carries exactly these plus Host and Content-Length.
  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl_slist_append returns the list's head, the same pointer once the list exists; releasing
  // first keeps the unique_ptr from freeing the list it then takes back.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : request.Header.fields()) {
    // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove that
    // header.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // A bare "Name:" removes libcurl's default for that header; "Expect:" stops it asking for
  // 100-continue before a body.
  if (!request.Header.Has("Accept")) append("Accept:");
  if (request.Body && !request.Header.Has("Content-Type")) append("Content-Type:");
  append("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK)
    return Fail(method + " \"" + request.URL + "\": context canceled");
  if (code != CURLE_OK) {
    // libcurl fills the error buffer with a detailed message when it has one; otherwise the code's
    // generic text is used.
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    return Fail(method + " \"" + request.URL + "\": " + detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.StatusCode = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace gw::cloud
