/*
 * Builds a throwaway PKI by running the openssl command line. It first makes an EC P-256 CA key
 * and a self-signed CA certificate. Then, for the server and client roles, it makes a key, a
 * signing request and a certificate signed by that CA using the role's extension section. Any
 * command that exits nonzero makes the whole build throw.
 */
#include "support/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace gw::test {
namespace {

// Section names match the role strings, so -extensions picks [server] or [client]; only the server
// section carries the loopback names a client checks against.
constexpr const char* kExtensions = R"([server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
)";

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

TestPki MakeTestPki(const std::filesystem::path& dir, const std::string& common_name) {
  std::filesystem::create_directories(dir);
  // Single quotes around the directory let paths with spaces pass through the shell as one word.
  std::string d = "'" + dir.string() + "'";
  std::ofstream(dir / "ext.cnf") << kExtensions;
  const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  run(key + d + "/ca-key.pem");
  run("openssl req -new -x509 -key " + d + "/ca-key.pem -out " + d +
      "/ca-cert.pem -days 3650 -sha256 -subj '/O=VNC Test/CN=" + common_name +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  for (std::string role : {"server", "client"}) {
    run(key + d + "/" + role + "-key.pem");
    run("openssl req -new -key " + d + "/" + role + "-key.pem -subj '/O=VNC Test/CN=" +
        common_name + " " + role + "' -out " + d + "/" + role + ".csr");
    run("openssl x509 -req -in " + d + "/" + role + ".csr -CA " + d + "/ca-cert.pem -CAkey " + d +
        "/ca-key.pem -CAcreateserial -days 3650 -sha256 -extfile " + d + "/ext.cnf -extensions " +
        role + " -out " + d + "/" + role + "-cert.pem");
  }
  return TestPki{dir};
}

}  // namespace gw::test
