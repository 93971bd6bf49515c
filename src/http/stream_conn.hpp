#pragma once

#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/byte_conn.hpp"

namespace gw::http {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// host:port of an endpoint, with IPv4-mapped IPv6 addresses written as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// A TCP socket, or a TLS stream over one, as a ByteConn. Bytes already read past an HTTP
// request are handed out first.
template <class Stream>
ByteConnPtr MakeStreamConn(Stream stream, std::string already_read);

extern template ByteConnPtr MakeStreamConn<TcpSocket>(TcpSocket, std::string);
extern template ByteConnPtr MakeStreamConn<TlsStream>(TlsStream, std::string);

}  // namespace gw::http
