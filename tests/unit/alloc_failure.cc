// The unit test binary's operator new and delete: plain malloc and free, with failures on
// demand (alloc_failure.h) for the tests of code that must survive memory running out.
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace alloc_failure {
long countdown = 0;
bool persistent = false;
bool injected = false;
}  // namespace alloc_failure

void* operator new(std::size_t n) {
  using namespace alloc_failure;
  if (countdown > 0 && (--countdown == 0 || (persistent && injected))) {
    injected = true;
    countdown = persistent ? 1 : 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The daemon's own allocations (new (std::nothrow)) take the same way, as libstdc++'s does;
// under AddressSanitizer, whose own would otherwise serve them, they must, to be freed below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// The pair of the operator new above; GCC takes malloc's free here for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
