#pragma once

namespace mvl {

// Throws std::bad_alloc when a request of `bytes` bytes exceeds the machine's
// physical memory. Such a request can never be met in full; refusing it up
// front turns an overflowed size, a swap storm or the out-of-memory killer into
// a prompt MemoryError. `bytes` is a long double so callers can form sizes
// like n^4 * 16 without wrapping.
void require_allocatable(long double bytes);

}  // namespace mvl
