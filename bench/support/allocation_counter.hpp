#pragma once
// Heap-allocation counting for benchmark programs. Include in exactly one source file of a
// program: it interposes malloc/calloc/realloc and the global operator new for the process.
//   new_per_iter    C++ operator new calls (this code and everything it calls in C++);
//   malloc_per_iter every malloc/calloc/realloc in the process, C libraries included.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// ---- allocation counting -------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_mallocs{0};
std::atomic<std::uint64_t> g_news{0};
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

// Interposed over the C library's allocator for the whole process; they only count and forward.
void* malloc(std::size_t size) noexcept {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
}

// Kept out of line: inlined into new-expressions, the pairing with free() would look mismatched.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    return operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace ondalume::bench {

class AllocationCounter {
public:
    AllocationCounter()
        : mallocs_(g_mallocs.load(std::memory_order_relaxed)),
          news_(g_news.load(std::memory_order_relaxed)) {}

    void report(benchmark::State& state) const {
        const double mallocs = double(g_mallocs.load(std::memory_order_relaxed) - mallocs_);
        const double news = double(g_news.load(std::memory_order_relaxed) - news_);
        state.counters["malloc_per_iter"] =
            benchmark::Counter(mallocs, benchmark::Counter::kAvgIterations);
        state.counters["new_per_iter"] =
            benchmark::Counter(news, benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t mallocs_;
    std::uint64_t news_;
};

}  // namespace ondalume::bench
