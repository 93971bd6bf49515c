#pragma once

#include <filesystem>
#include <string>

namespace gw::test {

// A test CA with a server and a client certificate signed by it, made with the openssl command
// at test time, under QEMU's file names: ca-cert.pem ca-key.pem server-cert.pem server-key.pem
// client-cert.pem client-key.pem. The server certificate names IP 127.0.0.1 and localhost.
struct TestPki {
  std::filesystem::path dir;
  std::string caCert() const { return (dir / "ca-cert.pem").string(); }
  std::string serverCert() const { return (dir / "server-cert.pem").string(); }
  std::string serverKey() const { return (dir / "server-key.pem").string(); }
  std::string clientCert() const { return (dir / "client-cert.pem").string(); }
  std::string clientKey() const { return (dir / "client-key.pem").string(); }
};

// Makes the CA and its certificates in dir (created when missing); common_name names the CA.
// Throws when openssl fails.
TestPki MakeTestPki(const std::filesystem::path& dir,
                    const std::string& common_name = "vnc-test-ca");

}  // namespace gw::test
