#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace gw::http {

// The first value of a required query parameter in a request target (path?query). A parameter
// that is absent or whose first value is empty is missing: "Url Param '<name>' is missing ".
Result<std::string> getQuery(std::string_view target, std::string_view name);

// Decodes one query component: %XX escapes and "+" for a blank; nothing on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// The target (path, and "?" with the raw query when there is one) with the values of the named
// query parameters masked, so that it can be logged.
std::string MaskedUrl(std::string_view target,
                      std::initializer_list<std::string_view> secret_names);

}  // namespace gw::http
