/*
 * Tests decoding of the YAML application configuration into AppConf, loading it from a file, and
 * the checks run on a decoded AppConf. Decode matches keys exactly, leaves absent or null values
 * at zero, and reports type errors in one prefixed message. Load adds file errors and also prints
 * them to stderr. CheckLogSettings, EffectiveMaxCount and checkEnableSecret each read or change a
 * decoded AppConf.
 */
#include "conf/app_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace gw::conf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets every key of both sections plus keys Decode must ignore: Unknown under AppInfo and the
// Other section. The quoted password keeps its colon and blank.
constexpr std::string_view kFull = R"(
AppInfo:
  Name: console
  Port: 8443
  Level: debug
  LogDir: /var/log/svc/
  LogSaveDays: 7
  LogRotateSize: 50
  LogMaxCount: 3
  LogCompress: true
  ApiServer: api.example:8774
  TLS: true
  TLSKey: /k.pem
  TLSCert: /c.pem
  TLSCaCerts: /ca.pem
  ServerKey: /sk.pem
  ServerCert: /sc.pem
  Tls: true
  EnabledSecret: false
  EncryptKey: 00112233445566778899aabbccddeeff
  HandshakeTimeout: 12
  ApiTimeout: 9
  Unknown: [1, 2]
Identity:
  EndPoint: http://keystone:5000/v3
  UserName: admin
  Password: 'p@ss: word'
  TenantName: admin
  DomainName: Default
Other: {}
)";

TEST(AppConfig, DecodesEveryKey) {
  auto conf = Decode(kFull);
  ASSERT_TRUE(conf) << conf.error().message();
  const auto& a = conf->AppInfo;
  EXPECT_EQ(a.Name, "console");
  EXPECT_EQ(a.Port, 8443);
  EXPECT_EQ(a.Level, "debug");
  EXPECT_EQ(a.LogDir, "/var/log/svc/");
  EXPECT_EQ(a.LogSaveDays, 7);
  EXPECT_EQ(a.LogRotateSize, 50);
  EXPECT_EQ(a.LogMaxCount, 3);
  EXPECT_TRUE(a.LogCompress);
  EXPECT_EQ(a.ApiServer, "api.example:8774");
  EXPECT_TRUE(a.TLS);
  EXPECT_EQ(a.TLSKey, "/k.pem");
  EXPECT_EQ(a.TLSCert, "/c.pem");
  EXPECT_EQ(a.TLSCaCerts, "/ca.pem");
  EXPECT_EQ(a.ServerKey, "/sk.pem");
  EXPECT_EQ(a.ServerCert, "/sc.pem");
  EXPECT_TRUE(a.Tls);
  EXPECT_FALSE(a.EnabledSecret);
  EXPECT_EQ(a.EncryptKey, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(a.ApiTimeout, 9);
  EXPECT_EQ(a.HandshakeTimeout, 12);
  const auto& i = conf->Identity;
  EXPECT_EQ(i.EndPoint, "http://keystone:5000/v3");
  EXPECT_EQ(i.UserName, "admin");
  EXPECT_EQ(i.Password, "p@ss: word");
  EXPECT_EQ(i.TenantName, "admin");
  EXPECT_EQ(i.DomainName, "Default");
}

TEST(AppConfig, KeysMatchExactly) {
  // Keys are case-sensitive: tls and port under AppInfo and the whole lower-case appinfo section
  // are ignored, while Tls is a field of its own apart from TLS.
  auto conf = Decode("AppInfo:\n  tls: true\n  port: 80\n  Tls: true\nappinfo:\n  Port: 9\n");
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_FALSE(conf->AppInfo.TLS);
  EXPECT_TRUE(conf->AppInfo.Tls);
  EXPECT_EQ(conf->AppInfo.Port, 0);
}

TEST(AppConfig, EmptyOrNullValuesLeaveZeroes) {
  // Empty documents, comments, empty or null sections and blank or null values all decode to zero
  // values rather than errors.
  for (std::string_view text : {"", "\n", "# nothing\n", "AppInfo:\nIdentity: ~\n",
                                "AppInfo:\n  Port:\n  Level: ~\n  TLS: null\n"}) {
    SCOPED_TRACE(text);
    auto conf = Decode(text);
    ASSERT_TRUE(conf) << conf.error().message();
    EXPECT_EQ(conf->AppInfo.Port, 0);
    EXPECT_EQ(conf->AppInfo.Level, "");
    EXPECT_FALSE(conf->AppInfo.TLS);
  }
}

TEST(AppConfig, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Every wrong type is refused, including quoted numbers, quoted booleans and a number too large
  // for int64; each message starts with the unmarshal-errors prefix and names the line.
  const Case cases[] = {
      {"AppInfo:\n  Port: abc\n", "line 2: cannot unmarshal !!str `abc` into int64"},
      {"AppInfo:\n  Port: \"8080\"\n", "cannot unmarshal !!str `8080` into int64"},
      {"AppInfo:\n  Port: 1.5\n", "cannot unmarshal !!float `1.5` into int64"},
      {"AppInfo:\n  Port: 99999999999999999999\n", "!!int `99999999999999999999` into int64"},
      {"AppInfo:\n  Port: true\n", "cannot unmarshal !!bool `true` into int64"},
      {"AppInfo:\n  TLS: maybe\n", "cannot unmarshal !!str `maybe` into bool"},
      {"AppInfo:\n  LogCompress: 'true'\n", "into bool"},
      {"AppInfo:\n  Level: [debug]\n", "cannot unmarshal !!seq into string"},
      {"AppInfo: 5\n", "into conf.AppInfo"},
      {"Identity:\n  - a\n", "cannot unmarshal !!seq into conf.Identity"},
      {"- AppInfo\n", "cannot unmarshal !!seq into conf.AppConf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto conf = Decode(c.text);
    ASSERT_FALSE(conf);
    EXPECT_THAT(conf.error().message(), StartsWith("yaml: unmarshal errors:\n  line "));
    EXPECT_THAT(conf.error().message(), HasSubstr(c.error));
  }
}

TEST(AppConfig, RefusesMalformedYaml) {
  // Malformed YAML fails with only the yaml: prefix.
  for (std::string_view text : {"AppInfo: [\n", "AppInfo:\n  Port: 1\n Level: x\n", "\"open"}) {
    SCOPED_TRACE(text);
    auto conf = Decode(text);
    ASSERT_FALSE(conf);
    EXPECT_THAT(conf.error().message(), StartsWith("yaml: "));
  }
}

TEST(AppConfig, LoadReportsAnUnreadableFile) {
  test::TempDir dir;
  testing::internal::CaptureStderr();
  auto conf = Load(dir / "missing.yml");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(conf);
  std::string expected = "open " + (dir / "missing.yml") + ": No such file or directory";
  EXPECT_EQ(conf.error().message(), expected);
  // Load returns the open error and also prints it to stderr after "get app failed:", with a blank
  // before the newline.
  EXPECT_EQ(err, "get app failed:" + expected + " \n");

  // A directory path fails too, with the system's "Is a directory" text.
  auto from_dir = Load(dir.path().string());
  ASSERT_FALSE(from_dir);
  EXPECT_THAT(from_dir.error().message(), HasSubstr("Is a directory"));
}

TEST(AppConfig, LoadDecodesAFile) {
  test::TempDir dir;
  auto conf = Load(dir.write("app.yml", kFull));
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(conf->AppInfo.Port, 8443);
}

TEST(AppConfig, ChecksLogSettingsInOrder) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: passes
  };
  // Checks run in a fixed order, and each failure appends its text and a semicolon. Only zero
  // counts as empty, so a negative LogRotateSize or LogSaveDays passes.
  const Case cases[] = {
      {"", "LogDir is empty;Level is empty;LogRotateSize is empty;LogSaveDays is empty;"},
      {"AppInfo: {LogDir: /l/, LogRotateSize: 1}", "Level is empty;LogSaveDays is empty;"},
      {"AppInfo: {LogDir: /l/, Level: x, LogRotateSize: -1, LogSaveDays: -2}", ""},
      {"AppInfo: {LogDir: /l/, Level: info, LogRotateSize: 0, LogSaveDays: 1}",
       "LogRotateSize is empty;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto conf = Decode(c.text);
    ASSERT_TRUE(conf) << conf.error().message();
    auto checked = CheckLogSettings(*conf);
    if (c.error.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(AppConfig, MaxCountDefaultsToOneHundred) {
  AppConf conf;
  // Only zero is replaced with 100; negative and positive values pass through.
  EXPECT_EQ(EffectiveMaxCount(conf), 100);
  conf.AppInfo.LogMaxCount = -3;
  EXPECT_EQ(EffectiveMaxCount(conf), -3);
  conf.AppInfo.LogMaxCount = 7;
  EXPECT_EQ(EffectiveMaxCount(conf), 7);
}

TEST(AppConfig, SecretStepDecryptsOnlyWhenEnabled) {
  AppConf conf;
  conf.Identity.Password = "681724659AD7369F15415D6FA097077E";
  conf.AppInfo.EncryptKey = "not even hex";
  // While EnabledSecret is false the key is never used, so even a non-hex key succeeds and the
  // password stays as written.
  ASSERT_TRUE(checkEnableSecret(conf));
  EXPECT_EQ(conf.Identity.Password, "681724659AD7369F15415D6FA097077E");

  conf.AppInfo.EnabledSecret = true;
  conf.AppInfo.EncryptKey = "0123456789abcdeffedcba9876543210";
  // Once enabled with a valid key, the password is replaced by the result of decryption, which the
  // test expects to be empty here.
  ASSERT_TRUE(checkEnableSecret(conf));
  EXPECT_EQ(conf.Identity.Password, "");
}

TEST(AppConfig, SecretStepFailuresClearThePassword) {
  struct Case {
    std::string_view key;
    std::string_view password;
    std::string_view error;
  };
  // An empty key is reported first. A key of 30 hex digits is 15 bytes and is refused by the
  // cipher. An empty password and a non-hex password each fail during decryption.
  const Case cases[] = {
      {"", "681724659AD7369F15415D6FA097077E",
       "please set 128bit String type EncryptKey in ConfigMap"},
      {"0123456789abcdeffedcba98765432", "681724659AD7369F15415D6FA097077E",
       "sm4: invalid key size 15"},
      {"0123456789abcdeffedcba9876543210", "", "sm4: cipher text is empty"},
      {"0123456789abcdeffedcba9876543210", "plain text", "encoding/hex: invalid byte: U+0070 'p'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    AppConf conf;
    conf.AppInfo.EnabledSecret = true;
    conf.AppInfo.EncryptKey = c.key;
    conf.Identity.Password = c.password;
    testing::internal::CaptureStderr();
    auto ok = checkEnableSecret(conf);
    // Stderr output from the failing step is captured and discarded.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.error);
    // When a key was given, a failure clears the password; with an empty key the password is not
    // checked.
    if (!c.key.empty()) EXPECT_EQ(conf.Identity.Password, "");
  }
}

}  // namespace
}  // namespace gw::conf
