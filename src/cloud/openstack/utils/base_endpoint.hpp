#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace gw::cloud::openstack::utils {

// The endpoint without its version path, query and fragment: the path is cut before the first
// match of "v[0-9.]+/?" ("http://h/identity/v3" gives "http://h/identity/"). A URL that cannot
// be parsed is an error.
gw::Result<std::string> BaseEndpoint(std::string_view endpoint);

}  // namespace gw::cloud::openstack::utils
