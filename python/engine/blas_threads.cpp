#include "blas_threads.hpp"

#include <mutex>

// Weak: resolved when OpenBLAS is loaded, null otherwise.
extern "C" {
int openblas_get_num_threads() __attribute__((weak));
void openblas_set_num_threads(int threads) __attribute__((weak));
}

namespace mvl::python {

namespace {

std::mutex guards_mutex;
int guards = 0;
int saved_threads = 1;

bool have_openblas() { return openblas_get_num_threads != nullptr && openblas_set_num_threads != nullptr; }

}  // namespace

SingleThreadedBlas::SingleThreadedBlas(bool engaged) : engaged(engaged && have_openblas()) {
  if (!this->engaged) return;
  const std::lock_guard<std::mutex> lock(guards_mutex);
  if (guards++ == 0) {
    saved_threads = openblas_get_num_threads();
    openblas_set_num_threads(1);
  }
}

SingleThreadedBlas::~SingleThreadedBlas() {
  if (!engaged) return;
  const std::lock_guard<std::mutex> lock(guards_mutex);
  if (--guards == 0) openblas_set_num_threads(saved_threads);
}

}  // namespace mvl::python
