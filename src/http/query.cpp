/*
 * Reads and masks the query parameters of an HTTP request target. getQuery splits the raw query
 * after "?" into pairs, unescapes each key, and returns the first value under the wanted name.
 * MaskedUrl rewrites the target for logging. It replaces the value of each named parameter with
 * "***" and copies every other byte and separator as it came.
 */
#include "http/query.hpp"

#include <algorithm>

namespace gw::http {
namespace {

constexpr std::string_view kMask = "***";

// Value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view rawQuery(std::string_view target) {
  auto mark = target.find('?');
  // Without "?" the query is empty, so every lookup then reports the parameter missing.
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// Calls visit(pair) for every non-empty pair of a raw query; pairs end at "&" or ";".
template <class Visit>
void forEachPair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    auto end = query.find_first_of("&;");
    auto pair = query.substr(0, end);
    // Empty pieces, from "a=1&&b=2" or a trailing "&", are skipped.
    if (!pair.empty()) visit(pair);
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A "%" needs two more characters after it. A "%4" at the end, or a "%zz", makes the whole
      // component undecodable.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%41" combines 4 and 1 into 0x41. The byte is pushed raw, so a run of escapes rebuilds
      // multi-byte text as it was.
      out.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> getQuery(std::string_view target, std::string_view name) {
  // Only the first value of the name counts, even when it is empty and a later one is not.
  std::optional<std::string> first;
  forEachPair(rawQuery(target), [&](std::string_view pair) {
    if (first) return;
    auto equals = pair.find('=');
    // A key with a bad escape never matches. A pair with no "=" is a key with an empty value.
    auto key = QueryUnescape(pair.substr(0, equals));
    if (!key || *key != name) return;
    auto value = QueryUnescape(equals == std::string_view::npos ? std::string_view()
                                                                : pair.substr(equals + 1));
    // A value with a bad escape is dropped, and later pairs are still searched.
    if (value) first = std::move(*value);
  });
  // An empty first value counts as missing: "?t=&t=x" fails for t.
  if (first && !first->empty()) return std::move(*first);
  return Fail("Url Param '" + std::string(name) + "' is missing ");
}

std::string MaskedUrl(std::string_view target,
                      std::initializer_list<std::string_view> secret_names) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, mark + 1));
  std::string_view query = target.substr(mark + 1);
  // Walk every piece, empty ones too, so the separators come out as they went in.
  for (;;) {
    auto end = query.find_first_of("&;");
    auto pair = query.substr(0, end);
    auto equals = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, equals));
    // Only pairs containing "=" are masked, and the key keeps its original escaped form. A bare
    // "token" with no value is copied as it is.
    bool secret = equals != std::string_view::npos && key &&
                  std::find(secret_names.begin(), secret_names.end(), *key) != secret_names.end();
    if (secret) {
      out.append(pair.substr(0, equals + 1)).append(kMask);
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) break;
    // The actual separator, "&" or ";", is copied back.
    out.push_back(query[end]);
    query.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace gw::http
