/*
 * Sizes the pool to at least one thread and joins it on destruction.
 */
#include "base/worker_pool.hpp"

namespace gw {

WorkerPool::WorkerPool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), pool_(threads_) {}

WorkerPool::~WorkerPool() { pool_.join(); }

}  // namespace gw
