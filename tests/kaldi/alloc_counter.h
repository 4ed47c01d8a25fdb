// Counts heap allocations made by the current thread (operator new is replaced
// for the whole test program), for tests that check a loop allocates nothing or
// that memory use stays bounded.
#pragma once

#include <cstddef>

namespace lumra::test {

// Allocations made by the calling thread since the program started.
std::size_t thread_allocations();
// Bytes requested by those allocations (frees not subtracted).
std::size_t thread_allocated_bytes();

}  // namespace lumra::test
