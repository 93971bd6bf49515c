#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::cloud {

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, the others lower case ("x-auth-token" becomes "X-Auth-Token").
std::string CanonicalHeaderKey(std::string_view name);

// Orders header names without regard to letter case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header names to values, one value per name whatever its letter case.
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

// The header fields of a request or a reply, in the order they were set or received. Look-ups
// ignore the letter case of names.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of a header, empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces the header's values with one, keeping the place of its first field; a new header
  // goes last. The name is stored in canonical form.
  void Set(std::string_view name, std::string value);
  // Appends one more value, the name as given.
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace gw::cloud
