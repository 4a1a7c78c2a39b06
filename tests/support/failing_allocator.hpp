// Refusing large allocations on demand, for tests of what the code does when memory runs out.
// Linking failing_allocator.cpp replaces the global operator new and delete of the whole test
// executable (so it is linked only into the executable of those tests); until a
// RefusedAllocations is made, they only forward to malloc and free.
#pragma once

#include <cstddef>

namespace revozo::testing {

// While it lives, every allocation through operator new of `bytes` bytes or more, on any
// thread, is refused: std::bad_alloc, or nullptr for the nothrow forms. Smaller ones succeed,
// so the code under test (and the test) go on working. One at a time.
class RefusedAllocations {
 public:
  explicit RefusedAllocations(std::size_t bytes);
  ~RefusedAllocations();
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;

  // Allocations refused since this instance was made.
  std::size_t refused() const;
};

// While it lives, nothing is refused on the calling thread: for the parts of a test that stand
// in for the world around the code under test.
class AllowedAllocations {
 public:
  AllowedAllocations();
  ~AllowedAllocations();
  AllowedAllocations(const AllowedAllocations&) = delete;
  AllowedAllocations& operator=(const AllowedAllocations&) = delete;
};

}  // namespace revozo::testing
