#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/core/demangle.hpp>

#include "base/byte_conn.hpp"
#include "base/result.hpp"
#include "proxy/tcp_conn.hpp"
#include "proxy/tls_client.hpp"

namespace gw::proxy {

// RFB security types and the VeNCrypt sub-type the gateway speaks.
inline constexpr std::uint8_t NONE = 1;
inline constexpr std::uint8_t VENCRYPT = 19;
inline constexpr std::int32_t X509NONE = 260;

// Size of an RFB ProtocolVersion message.
inline constexpr std::size_t kVersionSize = 12;
// Time limit of the probe's connect.
inline constexpr std::chrono::seconds PROBE_DIAL_TIMEOUT{5};

// The version number of a ProtocolVersion message, "RFB xxx.yyy\n": major and minor read as
// decimal integers (0 when not one), joined by "." and read as a number; 0 for a short message.
double parseVersion(std::span<const std::uint8_t> version);

// Whether a ProtocolVersion message announces RFB 3.8 (also written 3.80 or 3.800).
inline bool isRfb38(std::span<const std::uint8_t> version) { return parseVersion(version) == 3.8; }

// One read of at most n bytes into n zeroed bytes. A short read is logged and the rest stays
// zero.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> recv(ByteConn& conn, std::size_t n);

// Reads exactly into.size() bytes.
boost::asio::awaitable<Result<void>> readFull(ByteConn& conn, std::span<std::uint8_t> into);

// Reads n big-endian items of the destination's element type, each in full, and appends them:
// 8-bit values or bytes (1 byte each) or signed 32-bit values (4 bytes each).
template <class Destination>
boost::asio::awaitable<Result<void>> receiveN(ByteConn& conn, Destination& destination,
                                              std::size_t n) {
  using Item = typename Destination::value_type;
  if (n == 0) co_return Result<void>();
  if constexpr (sizeof(Item) == 1 && std::is_integral_v<Item>) {
    std::vector<std::uint8_t> bytes(n);
    if (auto ok = co_await readFull(conn, bytes); !ok) co_return Fail(ok.error());
    destination.insert(destination.end(), bytes.begin(), bytes.end());
    co_return Result<void>();
  } else if constexpr (std::is_same_v<Item, std::int32_t>) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t item[4];
      if (auto ok = co_await readFull(conn, item); !ok) co_return Fail(ok.error());
      destination.push_back(static_cast<std::int32_t>(
          (std::uint32_t{item[0]} << 24) | (std::uint32_t{item[1]} << 16) |
          (std::uint32_t{item[2]} << 8) | std::uint32_t{item[3]}));
    }
    co_return Result<void>();
  } else {
    co_return Fail("unrecognized data type " + boost::core::demangle(typeid(Destination).name()));
  }
}

// Whether the VNC server at address offers VeNCrypt as its first security type, found out on a
// connection of its own that leaves during the security negotiation.
boost::asio::awaitable<Result<bool>> checkIsVencrypt(std::string_view address);

// Returns the server connection unchanged when the server does not demand VeNCrypt; otherwise
// negotiates RFB 3.8 with both sides (security type None towards the browser, VeNCrypt towards
// the server) and returns the TLS connection of SecurityHandshake.
boost::asio::awaitable<Result<ByteConnPtr>> Connect(std::string_view address, ByteConn& browser,
                                                    std::shared_ptr<TcpConn> server,
                                                    std::chrono::milliseconds handshake_limit);

// The VeNCrypt 0.2 / X509None exchange with the server once VeNCrypt has been chosen; returns a
// TLS client over the server connection whose handshake runs at its first read or write.
boost::asio::awaitable<Result<ByteConnPtr>> SecurityHandshake(
    std::shared_ptr<TcpConn> server, std::chrono::milliseconds handshake_limit);

}  // namespace gw::proxy
