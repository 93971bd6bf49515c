/*
 * Tests WorkerPool::Run as seen from coroutines. The job runs on a pool thread and the coroutine
 * resumes on its own executor, and the task id survives the hop. Exceptions from the job are
 * rethrown at the co_await, and jobs beyond the thread count wait in a queue. Each test drives a
 * local io_context until its coroutines finish.
 */
#include "base/worker_pool.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/task.hpp"

namespace gw {
namespace {

namespace net = boost::asio;

TEST(WorkerPool, RunsOffTheIoThreadAndResumesOnTheCoroutinesExecutor) {
  net::io_context io;
  WorkerPool pool(2);
  std::thread::id io_thread, worker_thread, resumed_thread;
  bool resumed_in_strand = false;
  int value = 0;
  auto strand = net::make_strand(io);
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        io_thread = std::this_thread::get_id();
        value = co_await pool.Run([&] {
          worker_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_thread = std::this_thread::get_id();
        // Being back inside the strand, not just on the io thread, shows the resume went through
        // the coroutine's own executor.
        resumed_in_strand = strand.running_in_this_thread();
        // A second Run with a void job checks that jobs without a result complete too.
        co_await pool.Run([] {});
      },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler lets an unexpected exception escape io.run and
        // fail the test.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_TRUE(resumed_in_strand);
}

TEST(WorkerPool, KeepsTheTaskIdOfTheAwaitingCoroutine) {
  net::io_context io;
  WorkerPool pool(1);
  std::uint64_t before = 0, after = 0;
  task::Spawn(
      net::make_strand(io),
      [&]() -> net::awaitable<void> {
        before = task::CurrentId();
        co_await pool.Run([] { return 1; });
        after = task::CurrentId();
      },
      [](std::exception_ptr) {});
  io.run();
  // A zero id would make the equality check below prove nothing.
  EXPECT_NE(before, 0u);
  EXPECT_EQ(before, after);
}

TEST(WorkerPool, ExceptionsReachTheCoroutine) {
  net::io_context io;
  WorkerPool pool(1);
  std::string caught;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        try {
          co_await pool.Run([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(caught, "boom");
}

TEST(WorkerPool, BusyThreadsQueueFurtherJobs) {
  // Two threads, four jobs: the first two block until released, so at most two run at once and
  // the others wait their turn instead of getting threads of their own.
  net::io_context io;
  WorkerPool pool(2);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch two_started(2);
  auto job = [&](bool block) {
    int now = ++running;
    int seen = peak.load();
    // The compare-and-swap loop raises peak to now unless another job has already raised it as
    // high or higher.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    if (block) {
      two_started.count_down();
      released.wait();
    }
    --running;
    return ++done;
  };
  for (int i = 0; i < 4; ++i) {
    net::co_spawn(
        io, [&, i]() -> net::awaitable<void> { co_await pool.Run([&, i] { return job(i < 2); }); },
        [](std::exception_ptr) {});
  }
  std::thread io_thread([&] { io.run(); });
  // Release only after both blocking jobs hold a thread; the other two must be queued by then, so
  // peak cannot pass 2.
  two_started.wait();
  release.set_value();
  io_thread.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(pool.size(), 2u);
}

}  // namespace
}  // namespace gw
