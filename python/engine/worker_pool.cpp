#include "worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace mvl::python {

WorkerPool::WorkerPool(int helpers) {
  for (int index = 0; index < helpers; ++index) workers.emplace_back([this, index] { serve(index); });
}

// The pool of this process with at least `helpers` threads. Pools are never
// destroyed: their threads sleep until the process ends, and joining them
// from a static destructor after the interpreter has gone would gain nothing.
// A grown or forked pool replaces the old one, whose threads keep sleeping.
WorkerPool& WorkerPool::shared(int helpers) {
  static std::mutex pools_mutex;
  static WorkerPool* pool = nullptr;
  static pid_t owner = 0;
  const std::lock_guard<std::mutex> lock(pools_mutex);
  if (pool == nullptr || owner != getpid() || static_cast<int>(pool->workers.size()) < helpers) {
    pool = new WorkerPool(helpers);
    owner = getpid();
  }
  return *pool;
}

void WorkerPool::run(int threads, const std::function<void()>& work) {
  const int helpers = std::max(0, threads - 1);
  if (helpers == 0) {
    work();
    return;
  }
  WorkerPool& pool = shared(helpers);
  std::unique_lock<std::mutex> batch(pool.batch_mutex, std::try_to_lock);
  if (!batch.owns_lock()) {
    work();
    return;
  }
  pool.dispatch(helpers, work);
}

void WorkerPool::dispatch(int helpers, const std::function<void()>& work) {
  {
    const std::lock_guard<std::mutex> lock(state_mutex);
    task = &work;
    participants = helpers;
    running = helpers;
    ++generation;
  }
  wake.notify_all();
  work();
  std::unique_lock<std::mutex> lock(state_mutex);
  finished.wait(lock, [this] { return running == 0; });
  task = nullptr;
}

void WorkerPool::serve(int index) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(state_mutex);
  for (;;) {
    wake.wait(lock, [&] { return generation != seen; });
    seen = generation;
    if (index >= participants) continue;
    const std::function<void()>* current = task;
    lock.unlock();
    (*current)();
    lock.lock();
    if (--running == 0) finished.notify_one();
  }
}

}  // namespace mvl::python
