/*
 * Builds the named errors of identity authentication, each a fixed message paired with its
 * ErrorKind through MakeError, so callers can test the kind rather than the text. Two helpers
 * share the message shape for fields that conflict with a token or a UserID.
 */
#include "cloud/openstack/errors.hpp"

#include <string>

namespace gw::cloud::openstack {
namespace {

// "Username" gives "Username may not be provided when authenticating with a TokenID".
Error withToken(std::string_view field, ErrorKind kind) {
  return MakeError(std::string(field) + " may not be provided when authenticating with a TokenID",
                   kind);
}

// Same shape for fields that conflict with a UserID, such as DomainID.
Error withUserID(std::string_view field, ErrorKind kind) {
  return MakeError(std::string(field) + " may not be provided when authenticating with a UserID",
                   kind);
}

}  // namespace

// Returned both when neither field is set and when both are, and also for a named application
// credential without an owner.
Error ErrUsernameOrUserID() {
  return MakeError(
      "Exactly one of Username and UserID must be provided for password authentication",
      ErrorKind::UsernameOrUserID);
}
// Also returned when the owner of a named application credential is a Username with no domain.
Error ErrDomainIDOrDomainName() {
  return MakeError(
      "You must provide exactly one of DomainID or DomainName to authenticate by Username",
      ErrorKind::DomainIDOrDomainName);
}
Error ErrMissingPassword() {
  return MakeError("You must provide a password to authenticate", ErrorKind::MissingPassword);
}
Error ErrAppCredMissingSecret() {
  return MakeError("You must provide an Application Credential Secret",
                   ErrorKind::AppCredMissingSecret);
}
Error ErrUsernameWithToken() { return withToken("Username", ErrorKind::UsernameWithToken); }
Error ErrUserIDWithToken() { return withToken("UserID", ErrorKind::UserIDWithToken); }
Error ErrDomainIDWithToken() { return withToken("DomainID", ErrorKind::DomainIDWithToken); }
Error ErrDomainNameWithToken() { return withToken("DomainName", ErrorKind::DomainNameWithToken); }
Error ErrDomainIDWithUserID() { return withUserID("DomainID", ErrorKind::DomainIDWithUserID); }
Error ErrDomainNameWithUserID() {
  return withUserID("DomainName", ErrorKind::DomainNameWithUserID);
}
Error ErrScopeDomainIDOrDomainName() {
  return MakeError(
      "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName",
      ErrorKind::ScopeDomainIDOrDomainName);
}
Error ErrScopeProjectIDOrProjectName() {
  return MakeError("You must provide at most one of ProjectID or ProjectName in a Scope",
                   ErrorKind::ScopeProjectIDOrProjectName);
}
Error ErrScopeProjectIDAlone() {
  return MakeError("ProjectID must be supplied alone in a Scope", ErrorKind::ScopeProjectIDAlone);
}

// The rejected availability ends the message, so "private" gives "Unexpected availability in
// endpoint query: private".
Error ErrInvalidAvailabilityProvided(std::string_view availability) {
  return MakeError("Unexpected availability in endpoint query: " + std::string(availability),
                   ErrorKind::InvalidAvailabilityProvided);
}

}  // namespace gw::cloud::openstack
