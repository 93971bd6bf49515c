/*
 * Turns AuthOptions into the JSON body of an Identity v3 token request. ToTokenV3ScopeMap yields
 * the scope member, filling Scope from the tenant when it is unset, and ToTokenV3CreateMap wraps
 * the identity block and any scope passed in under "auth", so the scope is built first and handed
 * to the create step. Each conflicting or missing combination of fields returns one of the named
 * errors instead of JSON.
 */
#include "cloud/openstack/auth_options.hpp"

#include "cloud/openstack/errors.hpp"

namespace gw::cloud::openstack {

using nlohmann::json;

// Scope is changed on the first call, so later calls see the tenant-derived scope; with no tenant
// it stays empty and the result is JSON null.
gw::Result<json> AuthOptions::ToTokenV3ScopeMap() {
  // Without a scope the tenant, when given, becomes the project scope.
  if (!Scope) {
    Scope = AuthScope{};
    if (!TenantID.empty()) {
      Scope->ProjectID = TenantID;
    } else if (!TenantName.empty()) {
      Scope->ProjectName = TenantName;
      Scope->DomainID = DomainID;
      Scope->DomainName = DomainName;
    }
  }
  const AuthScope& s = *Scope;

  // A system scope wins over every other scope field.
  if (s.System) return json{{"system", {{"all", true}}}};
  if (!s.ProjectName.empty()) {
    // A project name needs a domain: ProjectName "demo" with DomainName "d" gives
    // {"project":{"name":"demo","domain":{"name":"d"}}}.
    if (s.DomainID.empty() && s.DomainName.empty()) return Fail(ErrScopeDomainIDOrDomainName());
    if (!s.ProjectID.empty()) return Fail(ErrScopeProjectIDOrProjectName());
    // A domain ID wins over a domain name.
    json domain = s.DomainID.empty() ? json{{"name", s.DomainName}} : json{{"id", s.DomainID}};
    return json{{"project", {{"name", s.ProjectName}, {"domain", domain}}}};
  }
  if (!s.ProjectID.empty()) {
    // A project ID may not be joined by either domain field.
    if (!s.DomainID.empty() || !s.DomainName.empty()) return Fail(ErrScopeProjectIDAlone());
    return json{{"project", {{"id", s.ProjectID}}}};
  }
  // A domain-only scope needs exactly one of its ID and name.
  if (!s.DomainID.empty()) {
    if (!s.DomainName.empty()) return Fail(ErrScopeDomainIDOrDomainName());
    return json{{"domain", {{"id", s.DomainID}}}};
  }
  if (!s.DomainName.empty()) return json{{"domain", {{"name", s.DomainName}}}};
  // Nothing set gives null, which ToTokenV3CreateMap treats as no scope.
  return json();
}

// Credentials are tried in order: password or passcode, token, credential ID, credential name; the
// first present one decides and later ones are ignored, so a Password beside a TokenID means
// password authentication.
gw::Result<json> AuthOptions::ToTokenV3CreateMap(const json& scope) const {
  json identity = json::object();

  if (!Password.empty() || !Passcode.empty()) {
    // Password and one-time passcode authentication.
    json methods = json::array();
    if (!Password.empty()) methods.push_back("password");
    // With both set, methods is ["password","totp"] and each method block carries its own copy of
    // the user plus its secret.
    if (!Passcode.empty()) methods.push_back("totp");
    if (Username.empty() && UserID.empty()) return Fail(ErrUsernameOrUserID());
    json user;
    if (!Username.empty()) {
      if (!UserID.empty()) return Fail(ErrUsernameOrUserID());
      // True when both or neither domain field is set, and either case fails.
      if (DomainID.empty() == DomainName.empty()) return Fail(ErrDomainIDOrDomainName());
      json domain = DomainID.empty() ? json{{"name", DomainName}} : json{{"id", DomainID}};
      user = json{{"name", Username}, {"domain", domain}};
    } else {
      // A user named by ID takes no domain, so giving one is an error.
      if (!DomainID.empty()) return Fail(ErrDomainIDWithUserID());
      if (!DomainName.empty()) return Fail(ErrDomainNameWithUserID());
      user = json{{"id", UserID}};
    }
    identity["methods"] = methods;
    if (!Password.empty()) {
      json with = user;
      with["password"] = Password;
      identity["password"] = json{{"user", with}};
    }
    if (!Passcode.empty()) {
      json with = user;
      with["passcode"] = Passcode;
      identity["totp"] = json{{"user", with}};
    }
  } else if (!TokenID.empty()) {
    // An existing token.
    if (!Username.empty()) return Fail(ErrUsernameWithToken());
    if (!UserID.empty()) return Fail(ErrUserIDWithToken());
    if (!DomainID.empty()) return Fail(ErrDomainIDWithToken());
    if (!DomainName.empty()) return Fail(ErrDomainNameWithToken());
    identity["methods"] = json::array({"token"});
    identity["token"] = json{{"id", TokenID}};
  } else if (!ApplicationCredentialID.empty()) {
    // An application credential by ID.
    if (ApplicationCredentialSecret.empty()) return Fail(ErrAppCredMissingSecret());
    // By ID, no user or domain fields are sent.
    identity["methods"] = json::array({"application_credential"});
    identity["application_credential"] =
        json{{"id", ApplicationCredentialID}, {"secret", ApplicationCredentialSecret}};
  } else if (!ApplicationCredentialName.empty()) {
    // An application credential by name, with its owner.
    if (ApplicationCredentialSecret.empty()) return Fail(ErrAppCredMissingSecret());
    json user;
    // The owner is the UserID when set, ignoring Username; otherwise Username with DomainID, or
    // DomainName when no ID is given.
    if (!UserID.empty()) {
      user = json{{"id", UserID}};
    } else if (Username.empty()) {
      return Fail(ErrUsernameOrUserID());
    } else if (!DomainID.empty()) {
      user = json{{"name", Username}, {"domain", {{"id", DomainID}}}};
    } else if (!DomainName.empty()) {
      user = json{{"name", Username}, {"domain", {{"name", DomainName}}}};
    } else {
      return Fail(ErrDomainIDOrDomainName());
    }
    identity["methods"] = json::array({"application_credential"});
    identity["application_credential"] = json{{"name", ApplicationCredentialName},
                                              {"user", user},
                                              {"secret", ApplicationCredentialSecret}};
  } else {
    return Fail(ErrMissingPassword());
  }

  json auth = json{{"identity", identity}};
  // A null or empty scope adds no scope member.
  if (scope.is_object() && !scope.empty()) auth["scope"] = scope;
  return json{{"auth", auth}};
}

}  // namespace gw::cloud::openstack
