/*
 * Decodes JSON replies for operation results. DecodeOneJSON reads the first value of raw text, and
 * labelled picks one member out of the whole reply for the Extract helpers.
 */
#include "cloud/results.hpp"

namespace gw::cloud {

gw::Result<std::optional<nlohmann::json>> DecodeOneJSON(std::string_view text) {
  auto start = text.find_first_not_of(" \t\r\n");
  // Empty or all-blank text is not an error; it yields an absent value.
  if (start == std::string_view::npos) return std::optional<nlohmann::json>();
  std::istringstream in{std::string(text.substr(start))};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return std::optional<nlohmann::json>(std::move(value));
}

gw::Result<nlohmann::json> Result::labelled(std::string_view label) const {
  nlohmann::json whole;
  if (auto extracted = ExtractInto(whole); !extracted) return Fail(extracted.error());
  // A null reply yields null, which DecodeJSONInto treats as leaving the destination unchanged.
  if (whole.is_null()) return nlohmann::json();
  if (!whole.is_object()) {
    return Fail("cannot decode a JSON " + std::string(whole.type_name()) + " as an object");
  }
  auto member = whole.find(std::string(label));
  // A missing label is not an error; it yields null, like an absent reply.
  return member == whole.end() ? nlohmann::json() : *member;
}

}  // namespace gw::cloud
