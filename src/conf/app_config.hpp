#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace gw::conf {

// The path of the one configuration file.
inline constexpr std::string_view kConfigPath = "/etc/app.yml";

// Section AppInfo of the configuration file; fields mirror the YAML keys.
struct AppInfoSection {
  std::string Name;
  std::int64_t Port = 0;
  std::string Level;
  std::string LogDir;
  std::int64_t LogSaveDays = 0;
  std::int64_t LogRotateSize = 0;
  std::int64_t LogMaxCount = 0;
  bool LogCompress = false;
  std::string ApiServer;
  bool TLS = false;
  std::string TLSKey;
  std::string TLSCert;
  std::string TLSCaCerts;
  std::string ServerKey;
  std::string ServerCert;
  bool Tls = false;
  bool EnabledSecret = false;
  std::string EncryptKey;
  // Seconds a VNC server or browser may take over the security handshake; 30 when unset.
  std::int64_t HandshakeTimeout = 0;
  // Seconds the cloud API server may take to answer a VNC address request; 30 when unset.
  std::int64_t ApiTimeout = 0;
};

// Section Identity of the configuration file.
struct IdentitySection {
  std::string EndPoint;
  std::string UserName;
  std::string Password;
  std::string TenantName;
  std::string DomainName;
};

// The whole configuration record.
struct AppConf {
  AppInfoSection AppInfo;
  IdentitySection Identity;
};

// The process-wide configuration: filled once at start-up, read-only afterwards.
extern AppConf Conf;

// Decodes YAML text into a record. Keys match exactly (case counts), unknown keys are ignored,
// absent keys leave zero values, a value of the wrong type is an error.
Result<AppConf> Decode(std::string_view yaml);

// Reads and decodes a configuration file. A read failure also writes "get app failed:%s " to
// standard error.
Result<AppConf> Load(const std::string& path);

// Decrypts Identity.Password in place when EnabledSecret is set; on failure the password is
// left empty.
Result<void> checkEnableSecret(AppConf& conf);

// The log settings check: every unset setting's message, joined, or success.
Result<void> CheckLogSettings(const AppConf& conf);

// LogMaxCount as the logger gets it: 100 when unset.
std::int64_t EffectiveMaxCount(const AppConf& conf);

}  // namespace gw::conf
