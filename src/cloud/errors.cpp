/*
 * Turns failed replies and bad arguments into Errors whose kind, taken from ErrorKind, lets
 * callers branch. A reply record goes either through DefaultStatusError's fixed table of statuses
 * or through a conversion that a request's StatusErrorContext offers for that status, and
 * forStatus tells which one exists. Where withInfo is used, a non-empty Info on the record's
 * BaseError replaces the built text.
 */
#include "cloud/errors.hpp"

namespace gw::cloud {
namespace {

// The accepted codes as the messages print them: [201 202].
std::string codeList(const std::vector<int>& codes) {
  // For {201, 202} this gives "[201 202]"; an empty list gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(codes[i]);
  }
  return text + "]";
}

// A message that a non-empty Info replaces.
std::string withInfo(const BaseError& base, std::string message) {
  return base.Info.empty() ? message : base.Info;
}

}  // namespace

std::string BaseError::message() const {
  // Works on a copy, so the record's own default text stays untouched; Info still wins over the
  // fixed default.
  BaseError copy = *this;
  copy.DefaultErrString = "An error occurred while executing a Nimbostrava request.";
  return copy.choseErrString();
}

std::string ErrUnexpectedResponseCode::message() const {
  // With Expected {200}, Method GET and Actual 500, the text reads "Expected HTTP response code
  // [200] when accessing [GET url], but got 500 instead", then a newline and the body.
  return withInfo(BaseError, "Expected HTTP response code " + codeList(Expected) +
                                 " when accessing [" + Method + " " + URL + "], but got " +
                                 std::to_string(Actual) + " instead\n" + Body);
}

Error DefaultStatusError(const ErrUnexpectedResponseCode& r) {
  const std::string& info = r.BaseError.Info;
  // Only 400, 403 and 409 let Info replace their text; the other listed statuses carry fixed text
  // and ignore Body.
  switch (r.Actual) {
    case 400:
      return MakeError(withInfo(r.BaseError, "Bad request with: [" + r.Method + " " + r.URL +
                                                 "], error message: " + r.Body),
                       ErrorKind::Default400);
    case 401:
      return MakeError("Authentication failed", ErrorKind::Default401);
    case 403:
      return MakeError(withInfo(r.BaseError, "Request forbidden: [" + r.Method + " " + r.URL +
                                                 "], error message: " + r.Body),
                       ErrorKind::Default403);
    case 404:
      return MakeError("Resource not found", ErrorKind::Default404);
    case 405:
      return MakeError("Method not allowed", ErrorKind::Default405);
    case 408:
      return MakeError("The server timed out waiting for the request", ErrorKind::Default408);
    case 409:
      // r.message() already prefers Info, so both branches yield Info when it is set.
      return MakeError(info.empty() ? r.message() : info, ErrorKind::Default409);
    case 429:
      return MakeError(
          "Too many requests have been sent in a given amount of time. Pause requests, wait up to "
          "one minute, and try again.",
          ErrorKind::Default429);
    case 500:
      return MakeError("Internal Server Error", ErrorKind::Default500);
    case 503:
      return MakeError(
          "The service is currently unable to handle the request due to a temporary overloading or "
          "maintenance. This is a temporary condition. Try again later.",
          ErrorKind::Default503);
    default:
      // Any status outside the table keeps the kind UnexpectedResponseCode.
      return r.toError();
  }
}

const StatusConversion* StatusErrorContext::forStatus(int status) const {
  const StatusConversion* conversion = nullptr;
  // Picks the member that belongs to the status; a status without a member returns at once.
  switch (status) {
    case 400:
      conversion = &Error400;
      break;
    case 401:
      conversion = &Error401;
      break;
    case 403:
      conversion = &Error403;
      break;
    case 404:
      conversion = &Error404;
      break;
    case 405:
      conversion = &Error405;
      break;
    case 408:
      conversion = &Error408;
      break;
    case 409:
      conversion = &Error409;
      break;
    case 429:
      conversion = &Error429;
      break;
    case 500:
      conversion = &Error500;
      break;
    case 503:
      conversion = &Error503;
      break;
    default:
      return nullptr;
  }
  // A member that holds no callable counts as not offered, so an empty std::function is never
  // handed back.
  return *conversion ? conversion : nullptr;
}

Error ErrUnableToReauthenticate(const Error& original) {
  // The original's kind is dropped, and only its text survives in the new message.
  return MakeError("Unable to re-authenticate: " + original.message(),
                   ErrorKind::UnableToReauthenticate);
}

Error ErrErrorAfterReauthentication(const Error& original) {
  return MakeError(
      "Successfully re-authenticated, but got error executing request: " + original.message(),
      ErrorKind::ErrorAfterReauthentication);
}

Error ErrMissingInput(std::string_view argument) {
  return MakeError("Missing input for argument [" + std::string(argument) + "]",
                   ErrorKind::MissingInput);
}

Error ErrInvalidInput(std::string_view argument, std::string_view value) {
  // With argument "availability" and value "x", the text reads "Invalid input provided for
  // argument [availability]: [x]".
  return MakeError("Invalid input provided for argument [" + std::string(argument) + "]: [" +
                       std::string(value) + "]",
                   ErrorKind::InvalidInput);
}

Error ErrEndpointNotFound() {
  return MakeError("No suitable endpoint could be found in the service catalog.",
                   ErrorKind::EndpointNotFound);
}

}  // namespace gw::cloud
