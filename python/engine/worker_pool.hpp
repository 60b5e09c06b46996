#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mvl::python {

// Threads kept for the process's lifetime, so that a batch of replica updates
// (a millisecond of work or less) does not pay for starting threads.
//
// run(threads, work) calls `work` on `threads` threads at once, the calling
// thread being one of them, and returns when every call has returned; `work`
// must not throw. One batch uses the pool at a time: a caller that finds it
// busy (another Python thread in the same call) runs `work` on its own thread
// alone, which gives the same results. A process forked from this one starts
// a pool of its own.
//
// Batches come every millisecond or so with a little Python in between, so
// the threads poll for the next batch (and the caller for the end of one) for
// kSpinMicroseconds before sleeping: waking a sleeping thread costs tens of
// microseconds on a virtual machine, a good part of a batch.
class WorkerPool {
 public:
  static constexpr int kSpinMicroseconds = 200;

  static void run(int threads, const std::function<void()>& work);

 private:
  explicit WorkerPool(int helpers);
  void dispatch(int helpers, const std::function<void()>& work);
  void serve(int index);
  static WorkerPool& shared(int helpers);

  std::vector<std::thread> workers;
  std::mutex state_mutex;
  std::condition_variable wake, finished;
  const std::function<void()>* task = nullptr;
  std::atomic<std::uint64_t> generation{0};
  int participants = 0;           // helpers taking part in the current batch
  std::atomic<int> running{0};    // of those, still in `task`
  std::mutex batch_mutex;  // held by the caller of a batch
};

}  // namespace mvl::python
