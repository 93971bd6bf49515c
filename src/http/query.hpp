#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace gw::http {

// The first value of a required query parameter in a request target (path?query). A parameter
// that is absent or whose first value is empty is missing: "Url Param '<name>' is missing ".
Result<std::string> getQuery(std::string_view target, std::string_view name);

}  // namespace gw::http
