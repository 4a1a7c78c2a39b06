// The replaced global operator new and delete, and the switch that makes them refuse large allocations.
#include "support/failing_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace revozo::testing {

namespace {

// 0: nothing is refused.
std::atomic<std::size_t> refuseFrom{0};
// Reset when a RefusedAllocations is made, not when it ends.
std::atomic<std::size_t> refusedCount{0};
// A depth rather than a flag, so nested AllowedAllocations work: the inner one's end takes 2 to 1
// and the thread stays exempt.
thread_local int allowedDepth = 0;

// Runs inside operator new, so it must not allocate itself. With a limit of 4096, a request for
// 4095 bytes passes and one for 4096 is refused and counted. Relaxed order suffices because no
// other data is published through these atomics.
bool refuse(std::size_t bytes) {
  const std::size_t limit = refuseFrom.load(std::memory_order_relaxed);
  if (limit == 0 || bytes < limit || allowedDepth > 0) return false;
  refusedCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t bytes, std::size_t alignment) {
  if (refuse(bytes)) return nullptr;
  // malloc(0) may return null, which the callers would take for exhausted memory.
  if (bytes == 0) bytes = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
  void* p = nullptr;
  // posix_memalign reports failure by its return value, so that decides the result, not `p`.
  return ::posix_memalign(&p, alignment, bytes) == 0 ? p : nullptr;
}

// A refusal and a real malloc failure both end in bad_alloc here; only the former raises the
// refused count.
void* allocateOrThrow(std::size_t bytes, std::size_t alignment) {
  void* p = allocate(bytes, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

RefusedAllocations::RefusedAllocations(std::size_t bytes) {
  // Zeroed before the limit is set, so that a refusal on another thread right afterwards is not
  // wiped out.
  refusedCount = 0;
  refuseFrom = bytes;
}

// Switches refusal off outright instead of restoring an earlier limit, so an overlapping instance
// would lose its own.
RefusedAllocations::~RefusedAllocations() { refuseFrom = 0; }

std::size_t RefusedAllocations::refused() const { return refusedCount; }

// Must be destroyed on the thread that made it, since the depth is per thread.
AllowedAllocations::AllowedAllocations() { ++allowedDepth; }

AllowedAllocations::~AllowedAllocations() { --allowedDepth; }

}  // namespace revozo::testing

using revozo::testing::allocate;
using revozo::testing::allocateOrThrow;

constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t bytes) { return allocateOrThrow(bytes, kPlain); }
void* operator new[](std::size_t bytes) { return allocateOrThrow(bytes, kPlain); }
// The nothrow forms call allocate directly: an exception leaving a noexcept function would
// terminate the process.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes, kPlain); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes, kPlain); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocateOrThrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocateOrThrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<std::size_t>(alignment));
}

// Memory from malloc and from posix_memalign is both released by free, so every form of delete can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
