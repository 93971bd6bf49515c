/*
 * Formats the request engine's diagnostic log lines and renders HTTP requests as curl command
 * lines for that log. Log builds the whole "time= level= msg=" line before it takes the mutex, so
 * concurrent callers each write one complete line. DiagnosticLog hands out a single function-local
 * instance bound to standard error. RenderCurl masks secrets in two places: members of a JSON body
 * through maskSecrets, and token headers matched by their canonical name.
 */
#include "cloud/request_log.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

namespace gw::cloud {
namespace {

// Warn is written as "warning", and a value outside the enumerators falls through to "unknown".
std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warning";
    case LogLevel::Error:
      return "error";
  }
  return "unknown";
}

// A value as a key=value line writes it: bare when it is a plain word, else double-quoted with
// backslash escapes.
std::string logValue(std::string_view value) {
  // An empty value is never bare, so it comes out as "" rather than vanishing from the line. For
  // example, "a b" holds a blank and becomes "\"a b\"", while "v1.2/x" stays as it is.
  bool bare = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("-._/@^+:").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      // Any other byte, including other control characters and non-ASCII bytes, is copied
      // unchanged inside the quotes.
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

// Current wall-clock time in the local zone, to whole seconds, with a numeric offset such as
// +0200.
std::string localTime() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // localtime_r fills the caller's tm rather than shared static storage, so concurrent loggers do
  // not overwrite each other's result.
  localtime_r(&now, &tm);
  // Holds the 24 characters this format produces for a four-digit year, plus the terminator.
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return text;
}

// One shell word in single quotes.
std::string quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    // A single quote cannot appear inside single quotes, so the quoting is closed, an escaped
    // quote is added, and the quoting is reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Most of these names are secret wherever they appear. "id" is secret only directly inside an
// object whose key is "token".
bool isSecretMember(std::string_view key, std::string_view parent) {
  return key == "password" || key == "passcode" || key == "secret" ||
         (key == "id" && parent == "token");
}

void maskSecrets(nlohmann::json& value, std::string_view parent) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // Only scalar secret members are masked. An object or array under a secret name is walked
      // instead, so its own members are judged with that name as their parent.
      if (isSecretMember(key, parent) && !member.is_object() && !member.is_array()) {
        member = kMask;
      } else {
        maskSecrets(member, key);
      }
    }
  } else if (value.is_array()) {
    // Array elements keep the array's parent name. With {"token": [{"id": 1}]}, each element is
    // checked with parent "token", so its "id" is masked.
    for (auto& element : value) maskSecrets(element, parent);
  }
}

bool isSecretHeader(std::string_view name) {
  return name == "X-Auth-Token" || name == "X-Subject-Token";
}

}  // namespace

// The level check comes before any formatting, so disabled levels build no line. The lock covers
// only the write and the flush.
void RequestLog::Log(LogLevel level, std::string_view msg) {
  if (!Enabled(level)) return;
  std::string line = "time=" + logValue(localTime()) + " level=" + std::string(levelName(level)) +
                     " msg=" + logValue(msg) + "\n";
  std::lock_guard lock(mutex_);
  *out_ << line << std::flush;
}

// A function-local static is built once, on the first call, with initialisation that C++ makes
// thread-safe, and it lives until exit.
RequestLog& DiagnosticLog() {
  static RequestLog log(std::cerr, LogLevel::Info);
  return log;
}

gw::Result<std::string> RenderCurl(const HttpRequest& request) {
  std::string out = "curl -X " + quote(request.Method);
  if (request.Body) {
    std::string body = *request.Body;
    // With exceptions off, bad JSON yields a discarded value. Such a body is shown as sent,
    // without masking.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_discarded()) {
      maskSecrets(json, "");
      try {
        // dump throws on strings that are not valid UTF-8, and that exception becomes the
        // rendering's failure.
        body = json.dump();
      } catch (const nlohmann::json::exception& e) {
        return Fail(e.what());
      }
    }
    out += " -d " + quote(body);
  }
  // Headers by name, several values of one name joined with a blank.
  std::map<std::string, std::string> by_name;
  for (const auto& [name, value] : request.Header.fields()) {
    // Names are canonicalised before the secret check and the grouping. Differently cased
    // spellings of one header are therefore masked and merged together.
    std::string key = CanonicalHeaderKey(name);
    std::string shown = isSecretHeader(key) ? std::string(kMask) : value;
    auto [it, fresh] = by_name.try_emplace(key, shown);
    if (!fresh) it->second += " " + shown;
  }
  // std::map orders the -H options by canonical name, so the output does not depend on the order
  // the headers were added.
  for (const auto& [name, value] : by_name) out += " -H " + quote(name + ": " + value);
  out += " " + quote(request.URL);
  return out;
}

}  // namespace gw::cloud
