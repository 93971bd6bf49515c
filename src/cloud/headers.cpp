/*
 * Keeps header fields as an ordered list of name/value pairs whose names match without regard to
 * letter case. Lookups scan the list in order. Set leaves one field of a name, in the place of the
 * first, with the name in canonical form, while Add appends the name as given and may leave
 * duplicates, which Values returns in order.
 */
#include "cloud/headers.hpp"

#include <algorithm>
#include <cctype>

namespace gw::cloud {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Folds ASCII case with tolower; the unsigned char cast keeps bytes above 127 from turning
  // negative.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  // Orders names as their lowercase forms would, so "Accept" and "accept" are equivalent keys in
  // an ordered container.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Each letter after a hyphen starts upper, so "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return key;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (sameName(key, name)) return value;
  }
  // An absent header and an empty value both give the empty string; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : fields_) {
    if (sameName(key, name)) values.push_back(value);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return sameName(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return sameName(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  first->first = CanonicalHeaderKey(name);
  first->second = std::move(value);
  // Later fields of the same name go.
  auto index = static_cast<std::size_t>(first - fields_.begin());
  // Walks backward so that erasing a field does not shift the indexes still to visit.
  for (std::size_t i = fields_.size(); i-- > index + 1;) {
    if (sameName(fields_[i].first, name))
      fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

}  // namespace gw::cloud
