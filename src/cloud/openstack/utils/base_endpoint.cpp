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
  // With query and fragment gone the path ends the text, so cutting the path cuts the text.
  std::string text(url.buffer());
  std::string path(url.encoded_path());
  std::smatch match;
  if (std::regex_search(path, match, kVersion)) {
    text.resize(text.size() - path.size() + static_cast<std::size_t>(match.position(0)));
  }
  return text;
}

}  // namespace gw::cloud::openstack::utils
