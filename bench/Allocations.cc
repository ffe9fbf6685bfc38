// The malloc family of the benchmark program: each call is counted, then
// served by the C library's own allocator through its __libc_ entry
// points. A definition in the program comes before the C library's for
// every object of the process, the modules it loads included.
#include "bench/Allocations.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHIFT_BENCH_COUNT_ALLOCATIONS 0
#else
#define SHIFT_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace shift::bench {
namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

bool CountsAllocations() { return SHIFT_BENCH_COUNT_ALLOCATIONS != 0; }

uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace shift::bench

#if SHIFT_BENCH_COUNT_ALLOCATIONS

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

namespace {

inline void Count() { shift::bench::g_allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  // Growing or shrinking a block in place may still move it; only a
  // realloc of null is a new allocation for certain.
  if (block == nullptr) Count();
  return __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"

#endif
