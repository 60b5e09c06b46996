#include <stdexcept>
#include <utility>

#include "engine.hpp"

namespace mvl::python {

namespace {

std::mutex claims_mutex;
std::unordered_set<const void*>& claims() {
  static std::unordered_set<const void*> objects;
  return objects;
}

}  // namespace

ExclusiveUse::ExclusiveUse(std::vector<const void*> objects) : claimed(std::move(objects)) {
  const std::lock_guard<std::mutex> lock(claims_mutex);
  std::unordered_set<const void*> asked;
  for (const void* object : claimed) {
    if (claims().count(object) != 0 || !asked.insert(object).second) {
      throw std::runtime_error("this object is in use by another call (or named twice in one call); "
                               "an operator or a sampler runs in one thread at a time");
    }
  }
  for (const void* object : claimed) claims().insert(object);
}

ExclusiveUse::~ExclusiveUse() {
  const std::lock_guard<std::mutex> lock(claims_mutex);
  for (const void* object : claimed) claims().erase(object);
}

}  // namespace mvl::python
