#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "cloud/openstack/identity/v3/tokens/tokens.hpp"

namespace gw::cloud::openstack {

// The scope of the token wanted.
struct AuthScope {
  std::string ProjectID;
  std::string ProjectName;
  std::string DomainID;
  std::string DomainName;
  bool System = false;

  bool empty() const {
    return ProjectID.empty() && ProjectName.empty() && DomainID.empty() && DomainName.empty() &&
           !System;
  }
};

// How to obtain a token: the identity endpoint, the credentials and the scope.
struct AuthOptions : identity::v3::tokens::AuthOptionsBuilder {
  std::string IdentityEndpoint;
  std::string Username;
  std::string UserID;
  std::string Password;
  std::string Passcode;
  std::string DomainID;
  std::string DomainName;
  std::string TenantID;
  std::string TenantName;
  bool AllowReauth = false;
  std::string TokenID;
  std::optional<AuthScope> Scope;
  std::string ApplicationCredentialID;
  std::string ApplicationCredentialName;
  std::string ApplicationCredentialSecret;

  // The scope member; creates the scope from the tenant when none is set.
  gw::Result<nlohmann::json> ToTokenV3ScopeMap() override;
  // The v3 request body: compact JSON, members in ascending key order, no nulls.
  gw::Result<nlohmann::json> ToTokenV3CreateMap(const nlohmann::json& scope) const override;
  // True when AllowReauth is set and no one-time passcode is used.
  bool CanReauth() const override { return AllowReauth && Passcode.empty(); }
};

}  // namespace gw::cloud::openstack
