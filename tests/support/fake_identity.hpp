#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace gw::test {

// One request as the fake service received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  // Header fields in the order they came, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (letter case of the name ignored), empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The header names in order.
  std::vector<std::string> headerNames() const;
};

// One reply of the fake service.
struct CannedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A reply with a JSON body.
  static CannedReply Json(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {});
};

// A small HTTP/1.1 service on 127.0.0.1 (a free port) that records every request and answers
// with replies scripted per method and path. Paths are matched without their query. Requests
// for paths with no script get 404 with an identity-style JSON error.
class FakeIdentity {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  FakeIdentity();
  ~FakeIdentity();
  FakeIdentity(const FakeIdentity&) = delete;
  FakeIdentity& operator=(const FakeIdentity&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path = "/") const;

  // Answers the path's requests with the replies in turn; the last one repeats.
  void script(std::string method, std::string path, std::vector<CannedReply> replies);
  // Answers the path's requests with what the handler makes of each (run on the service's
  // thread).
  void handle(std::string method, std::string path, Handler handler);
  // Holds the replies to the path's next requests until `count` of them are waiting, then
  // answers them all; after `deadline` they are answered anyway. Later requests are not held.
  void holdUntil(std::string method, std::string path, std::size_t count,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Every request so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // The requests for one method and path.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

  struct Hold;
  struct Route {
    std::vector<CannedReply> replies;
    std::size_t next = 0;
    Handler handler;
  };

 private:
  friend struct Session;
  // The reply for a request; records it first.
  CannedReply answer(const RecordedRequest& request);
  std::shared_ptr<Hold> holdFor(const RecordedRequest& request);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::shared_ptr<Hold>> holds_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace gw::test
