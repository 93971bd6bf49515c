#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gw {

// A fixed number of threads on which blocking calls (a libcurl request, for one) run while the
// coroutine that asked for them waits without holding an I/O thread. When every thread is busy,
// further jobs wait in the pool's queue, first come first served, until a thread is free; the
// number of threads never grows. Destroying the pool waits for the queued jobs to finish.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return threads_; }

  // Runs fn() on a worker thread and resumes the awaiting coroutine on its own executor with
  // fn's result. An exception from fn is rethrown in the coroutine. Hand it a named callable
  // (Run(std::move(job))): GCC 12 corrupts a lambda temporary with non-trivial captures that is
  // passed straight into a coroutine's by-value parameter.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> Run(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await post(std::move(fn), boost::asio::use_awaitable);
    } else {
      auto result = co_await post(std::move(fn), boost::asio::use_awaitable);
      co_return std::move(*result);
    }
  }

 private:
  template <class F>
  using Outcome = std::optional<std::invoke_result_t<F&>>;

  // The job goes to the pool; its completion is posted back to the handler's own executor,
  // which is kept busy meanwhile so its event loop does not run out of work.
  template <class F, class Token>
  auto post(F fn, Token&& token) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return boost::asio::async_initiate<Token, void(std::exception_ptr)>(
          [this](auto handler, F job) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(pool_, [job = std::move(job), handler = std::move(handler),
                                      work = std::move(work)]() mutable {
              std::exception_ptr error;
              try {
                job();
              } catch (...) {
                error = std::current_exception();
              }
              // Everything the completion needs moves into it, so nothing of the coroutine's
              // stays behind on this thread.
              auto executor = work.get_executor();
              boost::asio::post(executor, [handler = std::move(handler), error = std::move(error),
                                           work = std::move(work)]() mutable {
                work.reset();
                std::move(handler)(std::move(error));
              });
            });
          },
          token, std::move(fn));
    } else {
      return boost::asio::async_initiate<Token, void(std::exception_ptr, Outcome<F>)>(
          [this](auto handler, F job) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(pool_, [job = std::move(job), handler = std::move(handler),
                                      work = std::move(work)]() mutable {
              std::exception_ptr error;
              Outcome<F> result;
              try {
                result.emplace(job());
              } catch (...) {
                error = std::current_exception();
              }
              auto executor = work.get_executor();
              boost::asio::post(executor,
                                [handler = std::move(handler), error = std::move(error),
                                 result = std::move(result), work = std::move(work)]() mutable {
                                  work.reset();
                                  std::move(handler)(std::move(error), std::move(result));
                                });
            });
          },
          token, std::move(fn));
    }
  }

  std::size_t threads_;
  boost::asio::thread_pool pool_;
};

}  // namespace gw
