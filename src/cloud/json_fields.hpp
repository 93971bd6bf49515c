#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace gw::cloud {

// Throws unless the value is a JSON object; for the from_json functions of reply records.
inline void RequireObject(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object()) {
    throw std::runtime_error("cannot decode a JSON " + std::string(value.type_name()) + " as " +
                             std::string(record));
  }
}

// Assigns a member to a record field when it is present and not null; a member of the wrong
// type throws.
template <class T>
void ReadMember(const nlohmann::json& object, const char* key, T& into) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return;
  try {
    member->get_to(into);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("member \"" + std::string(key) + "\": " + e.what());
  }
}

}  // namespace gw::cloud
