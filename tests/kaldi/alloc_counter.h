// Counts heap allocations made by the current thread (operator new is replaced
// for the whole test program), for tests that check a loop allocates nothing.
#pragma once

#include <cstddef>

namespace lumra::kaldi::testing {

// Allocations made by the calling thread since the program started.
std::size_t thread_allocations();

}  // namespace lumra::kaldi::testing
