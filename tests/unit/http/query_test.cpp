/*
 * Checks getQuery, which reads one named parameter from a request target, and MaskedUrl, which
 * copies a target with the values of chosen parameters replaced by "***". Both are driven from
 * case tables, and SCOPED_TRACE names the target of a failing case.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

namespace gw::http {
namespace {

TEST(GetQuery, ReadsTheFirstValue) {
  struct Case {
    std::string_view target;
    std::string_view name;
    std::string_view value;  // empty: missing
  };
  // Both '&' and ';' split pairs, and percent escapes and '+' decode in names and values. The
  // first pair with the name decides, and an empty value there counts as missing rather than
  // falling through to a later pair. A pair whose escape does not decode is passed over, and names
  // match case-sensitively.
  const Case cases[] = {
      {"/ws?instanceId=abc&token=t", "instanceId", "abc"},
      {"/ws?instanceId=abc;token=t", "token", "t"},
      {"/ws?instanceId=abc;token=t", "instanceId", "abc"},
      {"/ws?instanceId=a%2Bb+c", "instanceId", "a+b c"},
      {"/ws?instanceId=&instanceId=second", "instanceId", ""},
      {"/ws?instanceId=first&instanceId=second", "instanceId", "first"},
      {"/ws?instanceId", "instanceId", ""},
      {"/ws", "instanceId", ""},
      {"/ws?&&instanceId=x", "instanceId", "x"},
      // A pair that does not decode is skipped, so the next one counts.
      {"/ws?instanceId=%zz&instanceId=ok", "instanceId", "ok"},
      {"/ws?instanceId=%4&instanceId=ok", "instanceId", "ok"},
      {"/ws?instance%49d=enc", "instanceId", "enc"},
      {"/ws?InstanceId=x", "instanceId", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto value = getQuery(c.target, c.name);
    // A missing parameter must fail with an error text that names it and ends in a blank.
    if (c.value.empty()) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message(), "Url Param '" + std::string(c.name) + "' is missing ");
    } else {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST(GetQuery, NamesTheMissingParameter) {
  EXPECT_EQ(getQuery("/ws?token=x", "username").error().message(),
            "Url Param 'username' is missing ");
  EXPECT_EQ(getQuery("/ws?token=x", "instanceId").error().message(),
            "Url Param 'instanceId' is missing ");
}

TEST(MaskedUrl, HidesSecretValuesOnly) {
  struct Case {
    std::string_view target;
    std::string_view masked;
  };
  // Names are compared after decoding, so tok%65n is masked and tokenx and xtoken are not.
  // Separators and empty pairs are kept, and a name without '=' is left as it is.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/x?token=abc&instanceId=i", "/x?token=***&instanceId=i"},
      {"/x?password=p;pwd=q&user=u", "/x?password=***;pwd=***&user=u"},
      {"/x?tok%65n=abc", "/x?tok%65n=***"},
      {"/x?token=a&token=b&&token", "/x?token=***&token=***&&token"},
      {"/x?tokenx=1&xtoken=2", "/x?tokenx=1&xtoken=2"},
      {"/x?", "/x?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(MaskedUrl(c.target, {"token", "password", "pwd"}), c.masked);
  }
}

}  // namespace
}  // namespace gw::http
