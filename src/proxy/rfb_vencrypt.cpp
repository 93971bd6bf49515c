#include "proxy/rfb_vencrypt.hpp"

#include <charconv>

#include "conf/app_config.hpp"
#include "logging/logging.hpp"

namespace gw::proxy {
namespace net = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A decimal integer with an optional sign, or 0 when the text is not one.
long long decimalOrZero(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return text.front() == '-' ? -value : value;
}

std::string asText(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Error versionRefused(std::span<const std::uint8_t> version) {
  return Error("Security proxying requires RFB protocol version 3.8 , but tenant asked for " +
               asText(version));
}

Error negotiationFailed(std::uint8_t byte) {
  return Error("negotiation failed: " + std::string(1, static_cast<char>(byte)));
}

}  // namespace

double parseVersion(std::span<const std::uint8_t> version) {
  if (version.size() < 11) return 0;
  auto major = decimalOrZero(asText(version.subspan(4, 3)));
  auto minor = decimalOrZero(asText(version.subspan(8, 3)));
  std::string joined = std::to_string(major) + "." + std::to_string(minor);
  double number = 0;
  auto [end, ec] = std::from_chars(joined.data(), joined.data() + joined.size(), number);
  if (ec != std::errc() || end != joined.data() + joined.size()) return 0;
  return number;
}

net::awaitable<Result<Bytes>> recv(ByteConn& conn, std::size_t n) {
  Bytes buffer(n, 0);
  auto got = co_await conn.readSome(buffer);
  if (!got) co_return Fail(got.error());
  if (*got < n) {
    logging::Warnf("Incorrect read from socket, wanted %v bytes but got %v. Socket returned", n,
                   *got);
  }
  co_return buffer;
}

net::awaitable<Result<void>> readFull(ByteConn& conn, std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    auto got = co_await conn.readSome(into.subspan(have));
    if (!got) co_return Fail(got.error());
    have += *got;
  }
  co_return Result<void>();
}

net::awaitable<Result<bool>> checkIsVencrypt(std::string_view address) {
  auto dialled = co_await Dial(address, PROBE_DIAL_TIMEOUT);
  if (!dialled) co_return Fail(dialled.error());
  // The probe connection is closed on every way out, with the TcpConn.
  auto probe = std::move(*dialled);

  // ProtocolVersion: it must be 3.8, and goes back unchanged.
  auto version = co_await recv(*probe, kVersionSize);
  if (!version) co_return Fail(version.error());
  if (!isRfb38(*version)) co_return Fail(versionRefused(*version));
  if (auto w = co_await probe->write(*version); !w) co_return Fail(w.error());

  // The security types offered; a count of 0 means the server refuses.
  auto count = co_await recv(*probe, 1);
  if (!count) co_return Fail(count.error());
  if ((*count)[0] == 0) co_return Fail(negotiationFailed(0));
  auto types = co_await recv(*probe, (*count)[0]);
  if (!types) co_return Fail(types.error());

  // The probe never picks a type: the server sees a client that leaves during negotiation.
  probe->close();
  co_return (*types)[0] == VENCRYPT;
}

net::awaitable<Result<ByteConnPtr>> Connect(std::string_view address, ByteConn& browser,
                                            std::shared_ptr<TcpConn> server,
                                            std::chrono::milliseconds handshake_limit) {
  auto vencrypt = co_await checkIsVencrypt(address);
  if (!vencrypt) co_return Fail(vencrypt.error());
  if (!*vencrypt) co_return ByteConnPtr(std::move(server));  // the browser negotiates itself

  // ProtocolVersion: take the server's, echo it back, show it to the browser.
  auto version = co_await recv(*server, kVersionSize);
  if (!version) co_return Fail(version.error());
  if (!isRfb38(*version)) co_return Fail(versionRefused(*version));
  if (auto w = co_await server->write(*version); !w) co_return Fail(w.error());
  if (auto w = co_await browser.write(*version); !w) co_return Fail(w.error());

  // The browser answers with its own version; it is checked, not forwarded.
  auto browser_version = co_await recv(browser, kVersionSize);
  if (!browser_version) co_return Fail(browser_version.error());
  if (!isRfb38(*browser_version)) co_return Fail(versionRefused(*browser_version));

  // The server's security types.
  auto count = co_await recv(*server, 1);
  if (!count) co_return Fail(count.error());
  if ((*count)[0] == 0) co_return Fail(negotiationFailed(0));
  auto types = co_await recv(*server, (*count)[0]);
  if (!types) co_return Fail(types.error());

  // The browser is offered None alone, and must take it.
  const std::uint8_t offer[] = {1, NONE};
  if (auto w = co_await browser.write(offer); !w) co_return Fail(w.error());
  auto chosen = co_await recv(browser, 1);
  if (!chosen) co_return Fail(chosen.error());
  if ((*chosen)[0] != NONE) co_return Fail(negotiationFailed((*chosen)[0]));

  // The server's list can differ from what the probe saw.
  if ((*types)[0] != VENCRYPT) {
    logging::Warn("is not VENCRYPT conn");
    co_return Fail("s not VENCRYPT conn");
  }
  const std::uint8_t choice[] = {VENCRYPT};
  if (auto w = co_await server->write(choice); !w) co_return Fail(w.error());
  co_return co_await SecurityHandshake(std::move(server), handshake_limit);
}

net::awaitable<Result<ByteConnPtr>> SecurityHandshake(std::shared_ptr<TcpConn> server,
                                                      std::chrono::milliseconds handshake_limit) {
  // VeNCrypt version: the server's, then ours (0.2).
  auto major = co_await recv(*server, 1);
  if (!major) co_return Fail(major.error());
  auto minor = co_await recv(*server, 1);
  if (!minor) co_return Fail(minor.error());
  int server_major = (*major)[0];
  int server_minor = (*minor)[0];
  logging::Debugf("Server sent VeNCrypt version %v.%v", server_major, server_minor);
  if (server_major != 0 || server_minor != 2) {
    co_return Fail(
        "Only VeNCrypt version 0.2 is supported by this proxy, but the server wanted to use "
        "version :" +
        std::to_string(server_major) + "." + std::to_string(server_minor));
  }
  const std::uint8_t our_version[] = {0, 2};
  if (auto w = co_await server->write(our_version); !w) co_return Fail(w.error());

  // Status: 0 when the server can use 0.2.
  std::uint8_t status[1];
  if (auto r = co_await readFull(*server, status); !r) co_return Fail(r.error());
  if (status[0] != 0) co_return Fail("Server could not use VeNCrypt version 0.2 ");

  // Sub-types: X509None must be among them.
  auto count = co_await recv(*server, 1);
  if (!count) co_return Fail(count.error());
  std::vector<std::int32_t> sub_types;
  if (auto r = co_await receiveN(*server, sub_types, (*count)[0]); !r) co_return Fail(r.error());
  if (std::find(sub_types.begin(), sub_types.end(), X509NONE) == sub_types.end()) {
    co_return Fail("Server does not support the x509None VeNCrypt ");
  }
  const std::uint8_t choice[] = {0x00, 0x00, 0x01, 0x04};
  if (auto w = co_await server->write(choice); !w) co_return Fail(w.error());
  auto answer = co_await recv(*server, 1);
  if (!answer) co_return Fail(answer.error());
  if ((*answer)[0] == 0) co_return Fail("Server didn't accept the requested auth sub-type ");

  // TLS with the service's client certificate, read afresh for every connection; the handshake
  // itself runs at the relay's first read or write.
  const auto& info = conf::Conf.AppInfo;
  auto context = LoadClientTls({info.TLSCert, info.TLSKey, info.TLSCaCerts});
  if (!context) co_return Fail(context.error());
  co_return std::make_shared<TlsConn>(std::move(server), std::move(*context), handshake_limit);
}

}  // namespace gw::proxy
