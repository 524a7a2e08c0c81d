// SPDX-License-Identifier: MIT
// The global operator new and delete of the programs that link this file: see
// failing_allocator.h.
#include "tests/support/failing_allocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations still to be made before the one that fails; 0 or less while none is to fail.
std::atomic<long> g_until_failure{0};
// Allocations asked for since the last arming, the failed one included; it keeps growing while
// nothing is armed.
std::atomic<long> g_allocations{0};

// Counts the request, then tells whether it may go ahead. With n = 3 the calls see 3, 2 and 1; the
// third is refused and leaves 0, so later ones pass.
bool Granted() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_until_failure.load(std::memory_order_relaxed) <= 0) return true;
  // The test is on the value before the subtraction: if two threads both loaded 1 above, one gets
  // 1 and fails, the other gets 0 and passes, leaving -1, which also counts as disarmed.
  return g_until_failure.fetch_sub(1, std::memory_order_relaxed) != 1;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  if (!Granted()) throw std::bad_alloc();
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    // malloc(0) may return null, which would be taken for a failure below, so an empty request
    // gets one byte.
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
    // posix_memalign need not leave the pointer null when it fails.
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Goes through Allocate, so nothrow requests are counted and can be the one that fails; the
// exception has to be caught here, as leaving a noexcept function would end the program.
void* AllocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return Allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace kipp::test {

FailingAllocation::FailingAllocation(long n) {
  g_allocations.store(0);
  g_until_failure.store(n);
}

// Leaves the count alone, so Count() can still be read afterwards. The state is global: this
// disarms any other FailingAllocation too.
FailingAllocation::~FailingAllocation() { g_until_failure.store(0); }

long FailingAllocation::Count() { return g_allocations.load(); }

}  // namespace kipp::test

// Alignment 0 selects the malloc branch.
void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(a));
}
// Memory from malloc and posix_memalign is released alike by free, so each form of delete can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
