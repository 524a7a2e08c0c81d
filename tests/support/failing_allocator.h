// SPDX-License-Identifier: MIT
// An allocator that fails its Nth allocation: the global operator new of the programs that link
// tests/support/failing_allocator.cpp (a test program of its own, or a fuzz target) counts the
// allocations of every thread while a FailingAllocation is armed, and throws std::bad_alloc for
// the Nth of them alone.
#pragma once

namespace kipp::test {

class FailingAllocation {
 public:
  // From now on the `n`th allocation fails (n >= 1); none when n is 0 or less, and the
  // allocations are only counted.
  explicit FailingAllocation(long n);
  // No allocation fails any longer.
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // The allocations made since the last FailingAllocation was armed.
  static long Count();
};

}  // namespace kipp::test
