#pragma once

#include <string_view>

#include "cloud/errors.hpp"

namespace gw::cloud::openstack {

// The option checks of the identity authentication, each with its fixed message.
Error ErrUsernameOrUserID();
Error ErrDomainIDOrDomainName();
Error ErrMissingPassword();
Error ErrAppCredMissingSecret();
Error ErrUsernameWithToken();
Error ErrUserIDWithToken();
Error ErrDomainIDWithToken();
Error ErrDomainNameWithToken();
Error ErrDomainIDWithUserID();
Error ErrDomainNameWithUserID();
Error ErrScopeDomainIDOrDomainName();
Error ErrScopeProjectIDOrProjectName();
Error ErrScopeProjectIDAlone();

// An endpoint query with an availability other than "public", "internal" or "admin".
Error ErrInvalidAvailabilityProvided(std::string_view availability);

}  // namespace gw::cloud::openstack
