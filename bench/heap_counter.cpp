/*
 * Replaces the global operator new and delete so every heap block passes through a counter. track
 * allocates 16 extra bytes, stores the requested size there and adds it to the live total, raising
 * the peak; untrack reads that size back, subtracts it and frees. startPeak resets the peak to the
 * current live total, so peakBytes minus its result gives the most extra bytes held since.
 */
#include "heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Each block carries its size in a 16-byte header (keeps the alignment).
namespace {
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
constexpr size_t Header = 16;

void* track(size_t size)
{
    void* raw = std::malloc(size + Header);
    if (raw == nullptr) return nullptr;
    *static_cast<size_t*>(raw) = size;
    const size_t now = live.fetch_add(size) + size;
    size_t seen = peak.load();
    // On failure compare_exchange_weak reloads seen, so this retries until peak is at least now.
    // Example: peak 120, now 150 stores 150.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
    return static_cast<char*>(raw) + Header;
}

void untrack(void* p)
{
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - Header;
    // Uses the size recorded in the header, so the sized deletes ignore their size argument.
    live.fetch_sub(*static_cast<size_t*>(raw));
    std::free(raw);
}
}  // namespace

namespace heapcount {
size_t liveBytes() { return live.load(); }
size_t startPeak()
{
    const size_t now = live.load();
    peak.store(now);
    return now;
}
size_t peakBytes() { return peak.load(); }
}  // namespace heapcount

void* operator new(size_t size)
{
    if (void* p = track(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    if (void* p = track(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return track(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return track(size); }
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, size_t) noexcept { untrack(p); }
void operator delete[](void* p, size_t) noexcept { untrack(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { untrack(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { untrack(p); }
