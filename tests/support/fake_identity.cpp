/*
 * Runs a small HTTP/1.1 service on Boost.Asio for tests. The constructor binds a loopback port,
 * spawns the accept coroutine and runs the io_context on its own thread. Each connection's Session
 * reads requests, turns each into a RecordedRequest, waits out any hold for its route, and then
 * asks answer() for a scripted, handler-made or 404 reply. Routes, holds and the request log are
 * shared between the test thread (script, handle, holdUntil, requests) and the service thread, so
 * every access takes mutex_. A route set after a request arrived only affects later requests.
 */
#include "support/fake_identity.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace gw::test {
namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// Compares the lengths first, because the three-argument std::equal would otherwise read past the
// end of b. Both chars are cast to unsigned char, since std::tolower is undefined for negative
// values.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The key is "METHOD path" with the query cut off, so "GET /v3/auth/tokens?nocatalog" gives "GET
// /v3/auth/tokens". With no '?', find returns npos and substr keeps the whole path.
std::string routeKey(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path.substr(0, path.find('?')));
}

}  // namespace

// Requests held back until enough of them wait (or the deadline passes).
struct FakeIdentity::Hold {
  // The number of waiting requests that frees them all; a count of 0 or 1 frees the first request
  // at once.
  std::size_t count = 0;
  // Each held request gets its own timer with this duration, started when that request arrives.
  std::chrono::milliseconds deadline{};
  // The timers of the requests now held; cancelling one wakes its coroutine.
  std::vector<std::shared_ptr<net::steady_timer>> waiting;
  // Stays true once set, so every later request for the route passes without waiting.
  bool released = false;
};

// Returns the first matching field. An absent header and a header with an empty value both give
// "", and only hasHeader tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return sameName(field.first, name); });
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

// Content-Type goes first, ahead of the caller's fields. A Content-Type passed in headers is sent
// as a second field, because Session inserts each pair rather than replacing it.
CannedReply CannedReply::Json(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return CannedReply{status, std::move(headers), std::move(body)};
}

// One connection: read a request, answer it (after its hold, if any), until the peer leaves.
struct Session {
  // The buffer lives outside the loop because async_read may take in bytes past one request, and
  // those bytes belong to the next request on a kept-alive connection.
  static net::awaitable<void> run(FakeIdentity& fake, net::ip::tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, request,
                                net::redirect_error(net::use_awaitable, ec));
      // Any read error, including the peer closing, ends this connection's coroutine quietly.
      if (ec) co_return;

      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = request.body();

      // The request is only recorded inside answer(), after its hold. While a request is held,
      // requests() does not list it yet.
      if (auto hold = fake.holdFor(recorded)) co_await wait(*hold);
      CannedReply reply = fake.answer(recorded);

      // Echoes the request's HTTP version; the int status is cast straight to Beast's status enum.
      http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                 request.version()};
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the body, so the client can find where the reply ends on a
      // kept-alive connection.
      response.prepare_payload();
      co_await http::async_write(socket, response, net::redirect_error(net::use_awaitable, ec));
      // The loop only goes on while both sides keep the connection alive.
      if (ec || !response.keep_alive()) co_return;
    }
  }

  // With count 3, the first two requests each wait on their own timer. The third pushes its timer,
  // reaches the count, sets released and cancels every timer, so all three go on. If a deadline
  // fires first, that request sets released, and later requests are no longer held. The cancelled
  // waits end with operation_aborted, which is caught in ec and ignored. The timer is a shared_ptr
  // so that it stays alive both in waiting and in this frame.
  static net::awaitable<void> wait(FakeIdentity::Hold& hold) {
    if (hold.released) co_return;
    auto timer = std::make_shared<net::steady_timer>(co_await net::this_coro::executor);
    timer->expires_after(hold.deadline);
    hold.waiting.push_back(timer);
    if (hold.waiting.size() >= hold.count) {
      // The last one releases the others and goes on at once.
      hold.released = true;
      for (auto& t : hold.waiting) t->cancel();
      co_return;
    }
    boost::system::error_code ec;
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    hold.released = true;
  }

  // Each socket gets its own detached session coroutine on the same executor. Any accept error
  // stops accepting.
  static net::awaitable<void> accept(FakeIdentity& fake, net::ip::tcp::acceptor& acceptor) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(acceptor.get_executor(), run(fake, std::move(socket)), net::detached);
    }
  }
};

// Port 0 lets the OS pick a free port, which is read back after listen. The accept coroutine is
// queued before the thread starts running io_, so the service accepts connections as soon as the
// constructor returns.
FakeIdentity::FakeIdentity() : acceptor_(io_) {
  net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  net::co_spawn(io_, Session::accept(*this, acceptor_), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// stop() makes io_.run() return so that the join finishes. Coroutines still suspended at that
// point never resume.
FakeIdentity::~FakeIdentity() {
  io_.stop();
  thread_.join();
}

std::string FakeIdentity::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replaces any earlier route for the key, including a handler, and restarts the reply sequence at
// its first reply.
void FakeIdentity::script(std::string method, std::string path, std::vector<CannedReply> replies) {
  std::lock_guard lock(mutex_);
  routes_[routeKey(method, path)] = Route{std::move(replies), 0, nullptr};
}

// A handler replaces any earlier script for the same key; a route counts as scripted when its
// handler is empty.
void FakeIdentity::handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[routeKey(method, path)] = Route{{}, 0, std::move(handler)};
}

// A new Hold replaces an earlier one for the key, so the count starts again from zero.
void FakeIdentity::holdUntil(std::string method, std::string path, std::size_t count,
                             std::chrono::milliseconds deadline) {
  auto hold = std::make_shared<Hold>();
  hold->count = count;
  hold->deadline = deadline;
  std::lock_guard lock(mutex_);
  holds_[routeKey(method, path)] = std::move(hold);
}

// Returns the shared_ptr, so a Hold stays alive for requests already waiting on it even if
// holdUntil replaces it.
std::shared_ptr<FakeIdentity::Hold> FakeIdentity::holdFor(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = holds_.find(routeKey(request.method, request.target));
  return it == holds_.end() ? nullptr : it->second;
}

// Every request is logged, including those answered 404. The handler is copied under the lock and
// called after the lock is released, so it can call requests() without locking mutex_ twice. For a
// script with two replies, the 1st request gets reply 0, the 2nd reply 1, and the 3rd and later
// requests reply 1 again. An empty script answers 204 with no body.
CannedReply FakeIdentity::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = routes_.find(routeKey(request.method, request.target));
    if (it == routes_.end()) {
      return CannedReply::Json(
          404,
          R"({"error":{"code":404,"message":"The resource could not be found.","title":"Not Found"}})");
    }
    Route& route = it->second;
    if (!route.handler) {
      if (route.replies.empty()) return CannedReply{204, {}, {}};
      CannedReply reply = route.replies[std::min(route.next, route.replies.size() - 1)];
      ++route.next;
      return reply;
    }
    handler = route.handler;
  }
  return handler(request);
}

std::vector<RecordedRequest> FakeIdentity::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Both sides go through routeKey, so queries are ignored. Method names must match in case.
std::vector<RecordedRequest> FakeIdentity::requests(std::string_view method,
                                                    std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& r : requests_) {
    if (routeKey(r.method, r.target) == routeKey(method, path)) matching.push_back(r);
  }
  return matching;
}

}  // namespace gw::test
