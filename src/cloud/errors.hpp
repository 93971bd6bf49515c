#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cloud/headers.hpp"

namespace gw::cloud {

// Kinds of the identity client's errors, carried in Error::kind() so that callers can tell them
// apart. The ErrDefault kinds are 4000 plus their HTTP status.
enum class ErrorKind : int {
  BaseError = 4001,
  UnexpectedResponseCode = 4002,
  UnableToReauthenticate = 4003,
  ErrorAfterReauthentication = 4004,
  MissingInput = 4005,
  InvalidInput = 4006,
  EndpointNotFound = 4007,
  InvalidAvailabilityProvided = 4008,
  // Option checks of the identity authentication.
  UsernameOrUserID = 4020,
  DomainIDOrDomainName,
  MissingPassword,
  AppCredMissingSecret,
  UsernameWithToken,
  UserIDWithToken,
  DomainIDWithToken,
  DomainNameWithToken,
  DomainIDWithUserID,
  DomainNameWithUserID,
  ScopeDomainIDOrDomainName,
  ScopeProjectIDOrProjectName,
  ScopeProjectIDAlone,
  Default400 = 4400,
  Default401 = 4401,
  Default403 = 4403,
  Default404 = 4404,
  Default405 = 4405,
  Default408 = 4408,
  Default409 = 4409,
  Default429 = 4429,
  Default500 = 4500,
  Default503 = 4503,
};

// True when the error is of the given kind.
inline bool Is(const Error& error, ErrorKind kind) {
  return error.kind() == static_cast<int>(kind);
}

// Makes an Error of a kind.
inline Error MakeError(std::string message, ErrorKind kind) {
  return Error(std::move(message), static_cast<int>(kind));
}

// The common part of every error kind: a default text and an Info that may replace it.
struct BaseError {
  std::string DefaultErrString;
  std::string Info;

  // Info when set, else the default text.
  std::string choseErrString() const { return Info.empty() ? DefaultErrString : Info; }
  std::string message() const;
};

// A reply whose status was not among the accepted codes.
struct ErrUnexpectedResponseCode {
  cloud::BaseError BaseError;
  std::string URL;
  std::string Method;
  std::vector<int> Expected;
  int Actual = 0;
  std::string Body;
  Headers ResponseHeader;

  std::string message() const;
  Error toError() const { return MakeError(message(), ErrorKind::UnexpectedResponseCode); }
};

// The typed error for a status of the fixed table (400, 401, 403, …), or the record's own error
// for any other status.
Error DefaultStatusError(const ErrUnexpectedResponseCode& record);

// A status-specific conversion of a failed reply into an error.
using StatusConversion = std::function<Error(const ErrUnexpectedResponseCode&)>;
using Err400er = StatusConversion;
using Err401er = StatusConversion;
using Err403er = StatusConversion;
using Err404er = StatusConversion;
using Err405er = StatusConversion;
using Err408er = StatusConversion;
using Err409er = StatusConversion;
using Err429er = StatusConversion;
using Err500er = StatusConversion;
using Err503er = StatusConversion;

// The conversions a request's error context offers; an empty one leaves that status to the
// default error.
struct StatusErrorContext {
  Err400er Error400;
  Err401er Error401;
  Err403er Error403;
  Err404er Error404;
  Err405er Error405;
  Err408er Error408;
  Err409er Error409;
  Err429er Error429;
  Err500er Error500;
  Err503er Error503;

  // The conversion for a status, or nullptr when none is offered.
  const StatusConversion* forStatus(int status) const;
};

// A 401 that the re-authentication could not cure.
Error ErrUnableToReauthenticate(const Error& original);
// The repeat after a successful re-authentication failed.
Error ErrErrorAfterReauthentication(const Error& original);
// A required argument is empty.
Error ErrMissingInput(std::string_view argument);
// An argument has a value that is not allowed.
Error ErrInvalidInput(std::string_view argument, std::string_view value);
// The catalog holds no endpoint that matches the options.
Error ErrEndpointNotFound();

}  // namespace gw::cloud
