/*
 * Reads the YAML configuration file, decodes it into an AppConf, and checks the decoded record.
 * Decode walks the document with one Decoder, which tolerates null values and unknown keys. The
 * Decoder records every mistyped value with its line and reports them all together once the walk
 * ends. Load reads the file's bytes before decoding. checkEnableSecret, when the feature is on,
 * replaces the stored password with its decrypted form.
 */
#include "conf/app_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <yaml-cpp/yaml.h>

#include "utils/sm4_ecb.hpp"

namespace gw::conf {

AppConf Conf;

namespace {

// Collects every value that does not fit its field, as one decoding error.
class Decoder {
 public:
  void field(const YAML::Node& node, std::string& out) {
    // A null value, such as "Name:" with nothing after it, leaves the field at its current value.
    if (node.IsNull()) return;
    // A map or sequence where text is expected is recorded as a mismatch. Any scalar, quoted or
    // not, is accepted as text.
    if (!node.IsScalar()) return mismatch(node, "string");
    out = node.Scalar();
  }

  void field(const YAML::Node& node, std::int64_t& out) {
    if (node.IsNull()) return;
    // A quoted scalar is rejected even when it spells a number, so a quoted "8080" fails for an
    // int64 field.
    if (!isPlainScalar(node)) return mismatch(node, "int64");
    try {
      // The conversion throws for text that is not an integer in range. That becomes a mismatch,
      // and the field keeps its value.
      out = node.as<std::int64_t>();
    } catch (const YAML::Exception&) {
      mismatch(node, "int64");
    }
  }

  void field(const YAML::Node& node, bool& out) {
    if (node.IsNull()) return;
    if (!isPlainScalar(node)) return mismatch(node, "bool");
    try {
      out = node.as<bool>();
    } catch (const YAML::Exception&) {
      mismatch(node, "bool");
    }
  }

  // Calls visit(key, value) for each entry of a mapping with a text key.
  template <class Visit>
  bool mapping(const YAML::Node& node, std::string_view type, Visit visit) {
    // A missing or null section counts as success with nothing visited.
    if (node.IsNull()) return true;
    if (!node.IsMap()) {
      mismatch(node, type);
      return false;
    }
    for (const auto& entry : node) {
      // Entries whose keys are not scalars are skipped without a message.
      if (entry.first.IsScalar()) visit(entry.first.Scalar(), entry.second);
    }
    return true;
  }

  Result<void> result() const {
    if (problems_.empty()) return {};
    // Each problem starts with a newline and two spaces, so the message lists them one per line
    // after the prefix.
    return Fail("yaml: unmarshal errors:" + problems_);
  }

 private:
  // A quoted scalar is text, whatever it spells.
  static bool isPlainScalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() != "!"; }

  // The YAML type a scalar resolves to, for the message.
  static std::string kindOf(const YAML::Node& node) {
    if (node.IsSequence()) return "!!seq";
    if (node.IsMap()) return "!!map";
    // A scalar whose tag is not the untagged "?" (a quoted or explicitly tagged one) is reported
    // as a string, whatever it spells.
    if (node.Tag() != "?") return "!!str";
    static const std::regex integer("[-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|0o?[0-7_]+)");
    static const std::regex number("[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?");
    const auto& text = node.Scalar();
    // Integers are tried before floats, so "10" reports as !!int and "1.5" as !!float. Text
    // matching neither pattern reports as !!bool when it reads as a boolean.
    if (std::regex_match(text, integer)) return "!!int";
    if (std::regex_match(text, number)) return "!!float";
    bool ignored;
    if (YAML::convert<bool>::decode(node, ignored)) return "!!bool";
    return "!!str";
  }

  void mismatch(const YAML::Node& node, std::string_view type) {
    problems_ +=
        "\n  line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " + kindOf(node);
    if (node.IsScalar()) problems_ += " `" + node.Scalar() + "`";
    problems_ += " into ";
    problems_ += type;
  }

  std::string problems_;
};

void decodeAppInfo(Decoder& d, const YAML::Node& node, AppInfoSection& s) {
  d.mapping(node, "conf.AppInfo", [&](const std::string& key, const YAML::Node& value) {
    // Keys compare exactly, so "TLS" and "Tls" fill distinct fields, and an unlisted key is
    // ignored.
    if (key == "Name")
      d.field(value, s.Name);
    else if (key == "Port")
      d.field(value, s.Port);
    else if (key == "Level")
      d.field(value, s.Level);
    else if (key == "LogDir")
      d.field(value, s.LogDir);
    else if (key == "LogSaveDays")
      d.field(value, s.LogSaveDays);
    else if (key == "LogRotateSize")
      d.field(value, s.LogRotateSize);
    else if (key == "LogMaxCount")
      d.field(value, s.LogMaxCount);
    else if (key == "LogCompress")
      d.field(value, s.LogCompress);
    else if (key == "ApiServer")
      d.field(value, s.ApiServer);
    else if (key == "TLS")
      d.field(value, s.TLS);
    else if (key == "TLSKey")
      d.field(value, s.TLSKey);
    else if (key == "TLSCert")
      d.field(value, s.TLSCert);
    else if (key == "TLSCaCerts")
      d.field(value, s.TLSCaCerts);
    else if (key == "ServerKey")
      d.field(value, s.ServerKey);
    else if (key == "ServerCert")
      d.field(value, s.ServerCert);
    else if (key == "Tls")
      d.field(value, s.Tls);
    else if (key == "EnabledSecret")
      d.field(value, s.EnabledSecret);
    else if (key == "EncryptKey")
      d.field(value, s.EncryptKey);
    else if (key == "HandshakeTimeout")
      d.field(value, s.HandshakeTimeout);
    else if (key == "ApiTimeout")
      d.field(value, s.ApiTimeout);
  });
}

void decodeIdentity(Decoder& d, const YAML::Node& node, IdentitySection& s) {
  d.mapping(node, "conf.Identity", [&](const std::string& key, const YAML::Node& value) {
    if (key == "EndPoint")
      d.field(value, s.EndPoint);
    else if (key == "UserName")
      d.field(value, s.UserName);
    else if (key == "Password")
      d.field(value, s.Password);
    else if (key == "TenantName")
      d.field(value, s.TenantName);
    else if (key == "DomainName")
      d.field(value, s.DomainName);
  });
}

Result<std::string> readWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, because close may change it.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<AppConf> Decode(std::string_view yaml) {
  YAML::Node root;
  try {
    // Syntax errors arrive as exceptions and become a failure prefixed with "yaml: " before any
    // field is looked at.
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  AppConf conf;
  Decoder d;
  // A root that is not a mapping, such as a bare list, is recorded as one mismatch against
  // conf.AppConf.
  d.mapping(root, "conf.AppConf", [&](const std::string& key, const YAML::Node& value) {
    if (key == "AppInfo")
      decodeAppInfo(d, value, conf.AppInfo);
    else if (key == "Identity")
      decodeIdentity(d, value, conf.Identity);
  });
  // Any mismatch fails the whole decode, even though the other fields were filled.
  if (auto ok = d.result(); !ok) return Fail(ok.error());
  return conf;
}

Result<AppConf> Load(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) {
    std::fprintf(stderr, "get app failed:%s \n", content.error().message().c_str());
    return Fail(content.error());
  }
  return Decode(*content);
}

Result<void> checkEnableSecret(AppConf& conf) {
  // With EnabledSecret off, the password stays as written in the file.
  if (!conf.AppInfo.EnabledSecret) return {};
  if (conf.AppInfo.EncryptKey.empty()) {
    return Fail("please set 128bit String type EncryptKey in ConfigMap");
  }
  auto plain = utils::Decrypt(conf.Identity.Password, conf.AppInfo.EncryptKey);
  if (!plain) {
    conf.Identity.Password.clear();
    return Fail(plain.error());
  }
  conf.Identity.Password = std::move(*plain);
  return {};
}

Result<void> CheckLogSettings(const AppConf& conf) {
  const auto& info = conf.AppInfo;
  std::string problems;
  if (info.LogDir.empty()) problems += "LogDir is empty;";
  if (info.Level.empty()) problems += "Level is empty;";
  // Zero stands for unset in the numeric settings, so an explicit 0 is reported like a missing
  // key. Messages are concatenated, e.g. "LogDir is empty;Level is empty;".
  if (info.LogRotateSize == 0) problems += "LogRotateSize is empty;";
  if (info.LogSaveDays == 0) problems += "LogSaveDays is empty;";
  if (!problems.empty()) return Fail(problems);
  return {};
}

std::int64_t EffectiveMaxCount(const AppConf& conf) {
  // An explicit 0 in the file also yields 100.
  return conf.AppInfo.LogMaxCount == 0 ? 100 : conf.AppInfo.LogMaxCount;
}

}  // namespace gw::conf
