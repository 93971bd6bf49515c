/*
 * Checks RenderCurl, which turns a request into a curl command line with secrets masked, and
 * RequestLog, which writes key=value lines filtered by level. The curl test also confirms that
 * each secret string is absent from the output, not only that the expected text matches.
 */
#include "cloud/request_log.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace gw::cloud {
namespace {

TEST(RenderCurl, QuotesSortsAndMasksSecrets) {
  HttpRequest request;
  request.Method = "POST";
  request.URL = "http://id.test/v3/auth/tokens";
  request.Header.Set("User-Agent", "nimbostrava/2.0.0");
  request.Header.Set("Accept", "application/json");
  request.Header.Set("X-Auth-Token", "tok-secret");
  request.Header.Set("X-Subject-Token", "tok-other");
  request.Header.Add("X-Multi", "a");
  request.Header.Add("X-Multi", "it's");
  request.Body =
      R"({"auth":{"identity":{"methods":["password","totp"],"password":{"user":{"name":"u","password":"pw-secret"}},"totp":{"user":{"passcode":"123456"}}},"token":{"id":"tok-body"}}})";

  // Arguments are single-quoted, and an embedded quote is written as '\''. Headers are sorted by
  // name, and repeated values are joined with a space. Token headers, and the password, passcode
  // and token id in the body, become ***.
  auto rendered = RenderCurl(request);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(
      *rendered,
      "curl -X 'POST' -d "
      R"('{"auth":{"identity":{"methods":["password","totp"],"password":{"user":{"name":"u","password":"***"}},"totp":{"user":{"passcode":"***"}}},"token":{"id":"***"}}}')"
      " -H 'Accept: application/json' -H 'User-Agent: nimbostrava/2.0.0'"
      " -H 'X-Auth-Token: ***' -H 'X-Multi: a it'\\''s' -H 'X-Subject-Token: ***'"
      " 'http://id.test/v3/auth/tokens'");
  for (const char* secret : {"tok-secret", "tok-other", "pw-secret", "123456", "tok-body"}) {
    EXPECT_EQ(rendered->find(secret), std::string::npos) << secret;
  }
}

TEST(RenderCurl, NoBodyNoDataFlag) {
  HttpRequest request{.Method = "GET", .URL = "http://id.test/", .Header = {}, .Body = {}};
  // An empty body gives no -d argument.
  EXPECT_EQ(*RenderCurl(request), "curl -X 'GET' 'http://id.test/'");
}

TEST(RequestLog, WritesKeyValueLinesAtOrAboveThreshold) {
  std::ostringstream out;
  // Messages below the Info threshold are dropped.
  RequestLog log(out, LogLevel::Info);
  log.Log(LogLevel::Debug, "hidden");
  log.Log(LogLevel::Info, "plain");
  log.Log(LogLevel::Error, "with \"quotes\" and blanks");
  std::string text = out.str();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(" level=info msg=plain\n"), std::string::npos);
  // A message with blanks or quotes is quoted, with its inner quotes backslash-escaped.
  EXPECT_NE(text.find(" level=error msg=\"with \\\"quotes\\\" and blanks\"\n"), std::string::npos);
  // Output begins with a time= field.
  EXPECT_EQ(text.rfind("time=", 0), 0u);
  // The process-wide log never writes the debug-level curl renderings.
  EXPECT_FALSE(DiagnosticLog().Enabled(LogLevel::Debug));
  EXPECT_TRUE(DiagnosticLog().Enabled(LogLevel::Info));
}

}  // namespace
}  // namespace gw::cloud
