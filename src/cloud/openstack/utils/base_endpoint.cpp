#include "cloud/openstack/utils/base_endpoint.hpp"

#include <regex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace gw::cloud::openstack::utils {

gw::Result<std::string> BaseEndpoint(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) {
    return Fail("parse \"" + std::string(endpoint) + "\": " + parsed.error().message());
  }
  boost::urls::url url(*parsed);
  url.remove_query();
  url.remove_fragment();

  static const std::regex kVersion("v[0-9.]+/?");
  std::string path(url.encoded_path());
  std::smatch match;
  if (std::regex_search(path, match, kVersion)) {
    url.set_encoded_path(path.substr(0, static_cast<std::size_t>(match.position(0))));
  }
  return std::string(url.buffer());
}

}  // namespace gw::cloud::openstack::utils
