#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace gw::task {

// The id of what runs on this thread now: the current coroutine's while one runs, otherwise an
// id of the thread's own. Ids are positive and unique for the life of the process.
std::uint64_t CurrentId();

// A fresh id for a task about to start.
std::uint64_t NewId();

// Makes an id current on this thread for the life of the scope.
class IdScope {
 public:
  explicit IdScope(std::uint64_t id) noexcept;
  ~IdScope();
  IdScope(const IdScope&) = delete;
  IdScope& operator=(const IdScope&) = delete;

 private:
  std::uint64_t saved_;
};

// An executor that runs every handler of one task with that task's id current, so that log lines
// written while the coroutine runs name it, whichever I/O thread resumes it.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::uint64_t id) noexcept : inner_(std::move(inner)), id_(id) {}

  std::uint64_t id() const noexcept { return id_; }
  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const -> TaskExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), id_};
  }

  template <class Property>
  auto prefer(const Property& p) const -> TaskExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), id_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Bound<std::decay_t<F>>{std::forward<F>(f), id_});
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.id_ == b.id_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class F>
  struct Bound {
    F f;
    std::uint64_t id;
    void operator()() {
      IdScope scope(id);
      std::move(f)();
    }
  };

  Inner inner_;
  std::uint64_t id_;
};

// Starts a coroutine as a new task with an id of its own, on the executor's execution context.
template <class Executor, class Awaitable, class Token>
auto Spawn(const Executor& executor, Awaitable&& awaitable, Token&& token) {
  return boost::asio::co_spawn(TaskExecutor<Executor>(executor, NewId()),
                               std::forward<Awaitable>(awaitable), std::forward<Token>(token));
}

// Connections run on a strand of the I/O context, so a connection's tasks never run at once.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnExecutor = TaskExecutor<Strand>;

// The strand under a task's executor (as from co_await this_coro::executor); a new strand when
// the executor is the io_context's own.
Strand StrandOf(const boost::asio::any_io_executor& executor);

// Starts a further task of the current connection: same strand, new id.
template <class Awaitable, class Token>
auto SpawnSibling(const boost::asio::any_io_executor& executor, Awaitable&& awaitable,
                  Token&& token) {
  return Spawn(StrandOf(executor), std::forward<Awaitable>(awaitable), std::forward<Token>(token));
}

}  // namespace gw::task
