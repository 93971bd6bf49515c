#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "cloud/headers.hpp"

namespace gw::cloud {

// Decodes one JSON value from the text, as a stream decoder would: leading white space is
// skipped and anything after the first value is left unread. Text with no value at all yields
// nullopt.
Result<std::optional<nlohmann::json>> DecodeOneJSON(std::string_view text);

// Decodes a JSON value into a destination through its from_json. JSON null leaves the
// destination as it was, as does a member missing from an object (the from_json functions of
// this client only assign the members present).
template <class T>
Result<void> DecodeJSONInto(const nlohmann::json& value, T& into) {
  if (value.is_null()) return {};
  try {
    value.get_to(into);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return {};
}

// The common part of every operation result: the decoded reply, its headers, and the error.
struct Result {
  // The decoded JSON reply; null when there was none.
  nlohmann::json Body;
  // The reply's bytes, when the operation handed them over undecoded.
  std::optional<std::string> RawBody;
  // The reply's headers; none when no reply arrived.
  std::optional<Headers> Header;
  // The operation's error; none on success.
  std::optional<Error> Err;

  // Decodes the whole reply into the destination.
  template <class T>
  gw::Result<void> ExtractInto(T& to) const {
    if (Err) return Fail(*Err);
    if (RawBody) {
      auto decoded = DecodeOneJSON(*RawBody);
      if (!decoded) return Fail(decoded.error());
      return *decoded ? DecodeJSONInto(**decoded, to) : gw::Result<void>{};
    }
    return DecodeJSONInto(Body, to);
  }

  // Decodes the member named by label (the whole reply when label is empty) into a record. A
  // missing member counts as null and leaves the record as it was.
  template <class T>
  requires std::is_class_v<T> gw::Result<void> ExtractIntoStructPtr(T& to, std::string_view label)
  const {
    if (label.empty()) return ExtractInto(to);
    auto member = labelled(label);
    if (!member) return Fail(member.error());
    return DecodeJSONInto(*member, to);
  }

  // Decodes the array member named by label (the whole reply when label is empty) into a list
  // of records, one per element in order.
  template <class T>
  gw::Result<void> ExtractIntoSlicePtr(std::vector<T>& to, std::string_view label) const {
    if (label.empty()) return ExtractInto(to);
    auto member = labelled(label);
    if (!member) return Fail(member.error());
    return DecodeJSONInto(*member, to);
  }

 private:
  // The member named label of the reply as an object; null when missing.
  gw::Result<nlohmann::json> labelled(std::string_view label) const;
};

// An authentication result: anything that yields the token it carries.
class AuthResult {
 public:
  virtual ~AuthResult() = default;
  virtual gw::Result<std::string> ExtractTokenID() const = 0;
};

}  // namespace gw::cloud
