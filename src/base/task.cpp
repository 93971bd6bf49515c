/*
 * Hands out task ids and keeps, per thread, the id that log lines name while handlers run;
 * StrandOf recovers a connection's strand from an erased executor.
 */
#include "base/task.hpp"

#include <atomic>
#include <stdexcept>

namespace gw::task {
namespace {

// Starts at 1 so that 0 can mean that no task is current.
std::atomic<std::uint64_t> next_id{1};
thread_local std::uint64_t current_id = 0;
thread_local std::uint64_t thread_id = 0;

}  // namespace

std::uint64_t NewId() { return next_id.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t CurrentId() {
  if (current_id != 0) return current_id;
  // Thread ids come from the same counter, so they never equal any task's id.
  if (thread_id == 0) thread_id = NewId();
  return thread_id;
}

IdScope::IdScope(std::uint64_t id) noexcept : saved_(current_id) { current_id = id; }

IdScope::~IdScope() { current_id = saved_; }

Strand StrandOf(const boost::asio::any_io_executor& executor) {
  if (const auto* conn = executor.target<ConnExecutor>()) return conn->inner();
  if (const auto* strand = executor.target<Strand>()) return *strand;
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  throw std::logic_error("tasks run on an io_context");
}

}  // namespace gw::task
