/*
 * Checks the cloud error messages and kinds built from an unexpected HTTP response, along with the
 * wrapper and input error texts. It also covers the per-status conversion hooks of
 * StatusErrorContext and the Headers container's canonical names and field order. record builds
 * one fixed response record that differs only in status, so each expected message can be spelled
 * out in full.
 */
#include "cloud/errors.hpp"

#include <gtest/gtest.h>

#include "cloud/headers.hpp"
#include "cloud/openstack/errors.hpp"

namespace gw::cloud {
namespace {

ErrUnexpectedResponseCode record(int status) {
  ErrUnexpectedResponseCode r;
  r.URL = "http://id.test/v3/auth/tokens";
  r.Method = "POST";
  // Expected holds 201 and 202, which the generic message prints as [201 202].
  r.Expected = {201, 202};
  r.Actual = status;
  r.Body = "{\"error\":1}";
  return r;
}

TEST(CloudErrors, DefaultStatusMessagesAndKinds) {
  struct Case {
    int status;
    std::string message;
    ErrorKind kind;
  };
  // 409 has a kind of its own but no text of its own, so its message is the generic
  // unexpected-code one.
  const std::string unexpected =
      "Expected HTTP response code [201 202] when accessing [POST "
      "http://id.test/v3/auth/tokens], but got 409 instead\n{\"error\":1}";
  // 502 has no default entry at all: it keeps the generic message and gets the
  // UnexpectedResponseCode kind.
  const Case cases[] = {
      {400, "Bad request with: [POST http://id.test/v3/auth/tokens], error message: {\"error\":1}",
       ErrorKind::Default400},
      {401, "Authentication failed", ErrorKind::Default401},
      {403, "Request forbidden: [POST http://id.test/v3/auth/tokens], error message: {\"error\":1}",
       ErrorKind::Default403},
      {404, "Resource not found", ErrorKind::Default404},
      {405, "Method not allowed", ErrorKind::Default405},
      {408, "The server timed out waiting for the request", ErrorKind::Default408},
      {409, unexpected, ErrorKind::Default409},
      {429,
       "Too many requests have been sent in a given amount of time. Pause requests, wait up to one "
       "minute, and try again.",
       ErrorKind::Default429},
      {500, "Internal Server Error", ErrorKind::Default500},
      {503,
       "The service is currently unable to handle the request due to a temporary overloading or "
       "maintenance. This is a temporary condition. Try again later.",
       ErrorKind::Default503},
      {502,
       "Expected HTTP response code [201 202] when accessing [POST http://id.test/v3/auth/tokens], "
       "but got 502 instead\n{\"error\":1}",
       ErrorKind::UnexpectedResponseCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Error error = DefaultStatusError(record(c.status));
    EXPECT_EQ(error.message(), c.message);
    EXPECT_TRUE(Is(error, c.kind));
  }
}

TEST(CloudErrors, InfoReplacesOnlyWhereAllowed) {
  // Info overrides the message for 400, 403 and 409, and for 418, which has no default entry; 401,
  // 404 and 500 keep their fixed texts.
  for (int status : {400, 403, 409, 418}) {
    auto r = record(status);
    r.BaseError.Info = "custom";
    EXPECT_EQ(DefaultStatusError(r).message(), "custom") << status;
  }
  for (int status : {401, 404, 500}) {
    auto r = record(status);
    r.BaseError.Info = "custom";
    EXPECT_NE(DefaultStatusError(r).message(), "custom") << status;
  }
  EXPECT_EQ(BaseError{}.message(), "An error occurred while executing a Nimbostrava request.");
  EXPECT_EQ((BaseError{.DefaultErrString = "", .Info = "x"}.message()), "x");
}

TEST(CloudErrors, WrapperAndInputMessages) {
  EXPECT_EQ(ErrUnableToReauthenticate(Error("cause")).message(),
            "Unable to re-authenticate: cause");
  EXPECT_EQ(
      ErrErrorAfterReauthentication(Error("Authentication failed")).message(),
      "Successfully re-authenticated, but got error executing request: Authentication failed");
  EXPECT_EQ(ErrMissingInput("Username").message(), "Missing input for argument [Username]");
  EXPECT_EQ(ErrInvalidInput("Availability", "nope").message(),
            "Invalid input provided for argument [Availability]: [nope]");
  EXPECT_EQ(ErrEndpointNotFound().message(),
            "No suitable endpoint could be found in the service catalog.");
  EXPECT_EQ(openstack::ErrInvalidAvailabilityProvided("nope").message(),
            "Unexpected availability in endpoint query: nope");
}

TEST(CloudErrors, ConversionOfferedOnlyWhenSet) {
  StatusErrorContext context;
  context.Error404 = [](const ErrUnexpectedResponseCode& r) {
    return Error("gone: " + std::to_string(r.Actual));
  };
  // forStatus returns the hook only for a status whose hook was set; 400 was left unset and 418
  // also yields none.
  ASSERT_NE(context.forStatus(404), nullptr);
  EXPECT_EQ((*context.forStatus(404))(record(404)).message(), "gone: 404");
  EXPECT_EQ(context.forStatus(400), nullptr);
  EXPECT_EQ(context.forStatus(418), nullptr);
}

TEST(Headers, CanonicalNamesAndOrderedReplacement) {
  EXPECT_EQ(CanonicalHeaderKey("x-auth-TOKEN"), "X-Auth-Token");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  Headers h;
  h.Set("accept", "a");
  h.Add("x-two", "1");
  h.Add("X-Two", "2");
  h.Set("User-Agent", "u");
  // Set on an existing name replaces both earlier X-Two fields with a single one at the first
  // one's place, leaving three fields: Accept, X-Two, User-Agent.
  h.Set("x-two", "3");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0], (Headers::Field{"Accept", "a"}));
  EXPECT_EQ(h.fields()[1], (Headers::Field{"X-Two", "3"}));
  // Get, Del and Has canonicalize the name, so any casing finds the field.
  EXPECT_EQ(h.Get("USER-AGENT"), "u");
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
}

}  // namespace
}  // namespace gw::cloud
