#include "common/memory_budget.hpp"

#include <new>
#include <unistd.h>

namespace mvl {

namespace {

long double physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0.0L;  // unknown: do not refuse
  return static_cast<long double>(pages) * static_cast<long double>(page_size);
}

}  // namespace

void require_allocatable(long double bytes) {
  const long double available = physical_memory_bytes();
  if (available > 0.0L && bytes > available) throw std::bad_alloc();
}

}  // namespace mvl
