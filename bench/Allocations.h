// The number of heap allocations made in this process: the benchmark
// program puts its own malloc family in front of the C library's, so that
// every allocation is counted, the module's (loaded with dlopen), the C++
// run-time's, libxml2's and SQLite's alike.
#ifndef SHIFT_BENCH_ALLOCATIONS_H_
#define SHIFT_BENCH_ALLOCATIONS_H_

#include <cstdint>

namespace shift::bench {

// True when allocations are counted (not in a sanitizer build, whose
// allocator stands in front of the C library's itself).
bool CountsAllocations();

// The allocations (malloc, calloc, realloc to a new block, the aligned
// forms) made so far by every thread.
uint64_t Allocations();

}  // namespace shift::bench

#endif  // SHIFT_BENCH_ALLOCATIONS_H_
