/*
 * Replaces the global operator new and delete so each allocation on a thread bumps thread-local
 * counts of calls and bytes, which thread_allocations and thread_allocated_bytes report; every
 * form allocates with malloc and releases with free.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Thread-local, so allocations on other threads never change this thread's count.
thread_local std::size_t allocations = 0;
thread_local std::size_t allocated_bytes = 0;

void* counted(std::size_t size) {
  ++allocations;
  allocated_bytes += size;
  // A zero-byte request still asks malloc for one byte, and a null result throws std::bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace lumra::test {

std::size_t thread_allocations() { return allocations; }
std::size_t thread_allocated_bytes() { return allocated_bytes; }
}  // namespace lumra::test

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The non-throwing forms (std::stable_sort's temporary buffer uses them) must
// pair with the deletes above too, or a sanitizer sees new matched with free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  allocated_bytes += size;
  // Unlike the throwing form, a failed malloc returns null here.
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
