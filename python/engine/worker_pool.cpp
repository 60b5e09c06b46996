#include "worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace mvl::python {

namespace {

// Polls `done` for kSpinMicroseconds; returns whether it became true.
template <class Condition>
bool spin_until(const Condition& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(WorkerPool::kSpinMicroseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

}  // namespace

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
    running.store(helpers);
    generation.fetch_add(1);
  }
  wake.notify_all();
  work();
  if (!spin_until([this] { return running.load() == 0; })) {
    std::unique_lock<std::mutex> lock(state_mutex);
    finished.wait(lock, [this] { return running.load() == 0; });
  }
}

void WorkerPool::serve(int index) {
  std::uint64_t seen = 0;
  for (;;) {
    if (!spin_until([&] { return generation.load() != seen; })) {
      std::unique_lock<std::mutex> lock(state_mutex);
      wake.wait(lock, [&] { return generation.load() != seen; });
    }
    const std::function<void()>* current;
    int taking_part;
    {
      const std::lock_guard<std::mutex> lock(state_mutex);
      seen = generation.load();
      current = task;
      taking_part = participants;
    }
    if (index >= taking_part) continue;
    (*current)();
    if (running.fetch_sub(1) == 1) {
      const std::lock_guard<std::mutex> lock(state_mutex);
      finished.notify_one();
    }
  }
}

}  // namespace mvl::python
