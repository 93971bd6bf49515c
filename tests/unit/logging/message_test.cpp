/*
 * Tests AppendMessage, which builds log message text, through a helper that renders into a Buffer.
 * With a template, printf-style verbs are filled from the Arg list, and mismatches, missing values
 * and extra values are written into the output. With an empty template the values are joined
 * instead. Errors and error codes print their message text.
 */
#include "logging/core/message.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/errc.hpp>

#include "base/error.hpp"

namespace gw::logging::core {
namespace {

// Takes the Arg vector by value so cases can pass brace lists.
std::string message(std::string_view templ, std::vector<Arg> args) {
  Buffer out;
  AppendMessage(out, templ, args);
  return std::string(out.view());
}

const gw::Error kRefused("connection refused");
const gw::Error kReset("reset");
// A null C string, which must print as "<nil>".
const char* const kNull = nullptr;

TEST(Message, TemplateVerbs) {
  struct Case {
    std::string_view templ;
    std::vector<Arg> args;
    std::string expected;
  };
  // Covers width, precision, the '-', '0', '+', ' ' and '#' flags, and a '*' width taken from an
  // argument, plus %q quoting of strings and of a number as a character. %v prints floats in
  // shortest form, with exponents for 1e6 and 1e-5.
  const Case cases[] = {
      {"%v|%v|%v|%v", {42, "text", kRefused, true}, "42|text|connection refused|true"},
      {"%s: %s", {"dial", kRefused}, "dial: connection refused"},
      {"%d %d %d",
       {-7, std::uint64_t{18446744073709551615u}, std::int8_t{-128}},
       "-7 18446744073709551615 -128"},
      {"%q %q", {"a\"b\n\x01", 65}, R"("a\"b\n\x01" 'A')"},
      {"%x %X %x %#x %x", {255, 255, -255, 255, "hi"}, "ff FF -ff 0xff 6869"},
      {"100%% of %d", {3}, "100% of 3"},
      {"[%5d][%-5d][%05d][%+d][% d]", {42, 42, -42, 5, 5}, "[   42][42   ][-0042][+5][ 5]"},
      {"[%8.3s][%-4s][%*d]", {"abcdef", "ab", 4, 7}, "[     abc][ab  ][   7]"},
      {"%.2f %e %g %5.1f", {3.14159, 1234.5, 0.0001, 2.25}, "3.14 1.234500e+03 0.0001   2.2"},
      {"%v %v %v %v %v", {1e6, 0.5, 123456.0, 1e-5, 3.5}, "1e+06 0.5 123456 1e-05 3.5"},
      {"%t %c %U %o %b", {false, 0x4E16, 0x1F600, 8, 5}, "false \xE4\xB8\x96 U+1F600 10 101"},
      {"%s", {kNull}, "<nil>"},
      // Mismatches, missing and extra values are shown, not dropped.
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {kRefused}, "%!d(error=connection refused)"},
      {"%t", {1.5}, "%!t(float64=1.5)"},
      {"%d and %s", {1}, "1 and %!s(MISSING)"},
      {"%d", {1, "two", kRefused}, "1%!(EXTRA string=two, error=connection refused)"},
      {"trailing %", {1}, "trailing %!(NOVERB)%!(EXTRA int=1)"},
      {"%z", {1}, "%!z(int=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(message(c.templ, c.args), c.expected);
  }
}

TEST(Message, ValuesAreJoinedWithBlanksOnlyBetweenNonTexts) {
  struct Case {
    std::string_view name;
    std::vector<Arg> args;
    std::string expected;
  };
  // A blank goes between two neighbouring values only when neither is a text; errors count as
  // non-texts. A lone text is copied as it is, so its '%' signs are not verbs.
  const Case cases[] = {
      {"one text stays as it is", {"50% off %d"}, "50% off %d"},
      {"texts", {"a", "b"}, "ab"},
      {"numbers", {1, 2}, "1 2"},
      {"mixed", {"a", 1, 2, "b", true}, "a1 2btrue"},
      {"text then error", {"cannot connect: ", kRefused}, "cannot connect: connection refused"},
      {"errors are no texts", {kRefused, kReset}, "connection refused reset"},
      {"number then error", {1, kReset}, "1 reset"},
      {"floats and bools", {true, 1.5}, "true 1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message("", c.args), c.expected);
  }
}

// Without values the template is copied unchanged, verbs and all.
TEST(Message, TemplateWithoutValuesIsKept) {
  EXPECT_EQ(message("100% sure %d", {}), "100% sure %d");
  EXPECT_EQ(message("", {}), "");
}

// Both boost and std error codes print their system message, whether through %v, %s or joining.
TEST(Message, ErrorCodesPrintTheirMessage) {
  const auto boost_code = boost::system::errc::make_error_code(boost::system::errc::timed_out);
  const std::error_code std_code = std::make_error_code(std::errc::connection_refused);
  EXPECT_EQ(message("read: %v; dial: %s", {boost_code, std_code}),
            "read: Connection timed out; dial: Connection refused");
  EXPECT_EQ(message("", {"read: ", boost_code}), "read: Connection timed out");
}

}  // namespace
}  // namespace gw::logging::core
