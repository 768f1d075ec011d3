// Counts every allocation through operator new while counting is set, the
// calls in allocations and their bytes in allocated, and makes the nothrow
// form fail while refusing is set (the descriptor's entry allocates its own
// workspace that way): the replacements of the one test file of a binary
// that includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
bool counting = false;
bool refusing = false;
int64_t allocations = 0;
std::size_t allocated = 0;

void *allocate(std::size_t size) {
  if (counting) {
    ++allocations;
    allocated += size;
  }
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// GCC cannot see that these operators new and deletes belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t size) {
  if (void *p = allocate(size)) return p;
  throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return refusing ? nullptr : allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
