#include "base/arena.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(ArenaTest, SmallRequestsFillTheCurrentBlockAndLargeOnesGetTheirOwn) {
  UnsafeArena arena(256);
  EXPECT_EQ(arena.BlockCount(), 1u);
  char* first = arena.Allocate(100);
  char* second = arena.Allocate(100);
  EXPECT_EQ(Address(second), Address(first) + 100);
  EXPECT_EQ(first[0] = 'x', 'x');

  // 200 bytes used and at most 56 left: a 65-byte request is larger than a
  // quarter of the block and gets a block of exactly 65 bytes.
  char* large = arena.Allocate(65);
  EXPECT_EQ(arena.BlockCount(), 2u);
  std::memset(large, 'L', 65);  // the sanitizer build checks the 65 bytes
  // The current block is still the first one.
  char* small = arena.Allocate(10);
  EXPECT_EQ(Address(small), Address(first) + 200);
  EXPECT_EQ(arena.BlockCount(), 2u);

  // 64 bytes do not fit what is left and are not large: a new current block.
  char* next = arena.Allocate(64);
  EXPECT_EQ(arena.BlockCount(), 3u);
  char* after = arena.Allocate(100);
  EXPECT_EQ(Address(after), Address(next) + 64);
  EXPECT_EQ(arena.Allocate(92) , after + 100);  // the new block holds 256
  EXPECT_EQ(arena.BlockCount(), 3u);
}

TEST(ArenaTest, ResetStartsOverAtTheFirstAddress) {
  UnsafeArena arena(256);
  char* first = arena.Allocate(10);
  EXPECT_EQ(Address(first) % BaseArena::kDefaultAlignment, 0u);
  for (int i = 0; i < 5; ++i) arena.Allocate(200);  // the first one fits
  EXPECT_EQ(arena.BlockCount(), 5u);
  arena.Reset();
  EXPECT_EQ(arena.BlockCount(), 1u);
  EXPECT_EQ(arena.Allocate(10), first);
}

TEST(ArenaTest, ZeroSizedRequestsAndCopies) {
  UnsafeArena arena(256);
  char* first = arena.Allocate(0);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(arena.AllocateAligned(0, 64), nullptr);
  EXPECT_EQ(arena.CopyBytes(nullptr, 0), nullptr);
  char* empty = arena.CopyWithNul(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  char* copy = arena.CopyWithNul("a\0b", 3);
  EXPECT_EQ(std::string(copy, 4), std::string("a\0b\0", 4));
  EXPECT_EQ(std::string(arena.CopyBytes("xyz", 3), 3), "xyz");
}

TEST(ArenaTest, ResizeAndReallocate) {
  UnsafeArena arena(256);
  char* earlier = arena.Allocate(20);
  char* last = arena.Allocate(20);
  std::memcpy(earlier, "earlier-bytes-here!!", 20);

  // The most recent allocation grows and shrinks in place.
  EXPECT_TRUE(arena.ResizeLastAllocation(last, 100));
  EXPECT_EQ(arena.Allocate(1), last + 100);
  char* last2 = arena.Allocate(30);
  EXPECT_TRUE(arena.ResizeLastAllocation(last2, 5));
  EXPECT_EQ(arena.Allocate(1), last2 + 5);
  // Not the most recent, too large for the block, null, or a block of its
  // own: no change.
  EXPECT_FALSE(arena.ResizeLastAllocation(earlier, 10));
  char* tail = arena.Allocate(8);
  EXPECT_FALSE(arena.ResizeLastAllocation(tail, 1000));
  EXPECT_FALSE(arena.ResizeLastAllocation(nullptr, 1));
  char* own_block = arena.Allocate(200);
  EXPECT_FALSE(arena.ResizeLastAllocation(own_block, 10));
  EXPECT_EQ(arena.ShrinkLastAllocation(tail, 4), tail);
  EXPECT_EQ(arena.Allocate(1), tail + 4);

  // Reallocate: smaller keeps the pointer; larger when no longer last gives
  // a new block holding the old bytes.
  EXPECT_EQ(arena.Reallocate(earlier, 20, 10), earlier);
  char* moved = arena.Reallocate(earlier, 20, 40);
  EXPECT_NE(moved, earlier);
  EXPECT_EQ(std::string(moved, 20), "earlier-bytes-here!!");
  EXPECT_EQ(arena.Reallocate(moved, 40, 60), moved);  // it is last now
  EXPECT_EQ(arena.Realloc(moved, 60, 30), moved);
}

TEST(ArenaTest, LastAllocationGrowsToExactlyTheEndOfItsBlock) {
  // A first block of known bounds, in a heap block of exactly its size so
  // that the sanitizer build sees any byte past its end.
  constexpr size_t kBlock = 256;
  auto block = std::make_unique<char[]>(kBlock);
  ASSERT_EQ(Address(block.get()) % BaseArena::kDefaultAlignment, 0u);
  UnsafeArena arena(block.get(), kBlock, /*page_aligned=*/false);
  EXPECT_EQ(arena.Allocate(10), block.get());
  char* last = arena.Allocate(20);
  const size_t to_end = kBlock - 10;
  EXPECT_FALSE(arena.ResizeLastAllocation(last, to_end + 1));
  ASSERT_TRUE(arena.ResizeLastAllocation(last, to_end));
  std::memset(last, 'x', to_end);
  // The block is full: the next request starts a new one.
  char* next = arena.Allocate(1);
  EXPECT_EQ(arena.BlockCount(), 2u);
  EXPECT_TRUE(Address(next) < Address(block.get()) ||
              Address(next) >= Address(block.get()) + kBlock);
  // It is no longer the most recent allocation.
  EXPECT_FALSE(arena.ResizeLastAllocation(last, 20));
}

TEST(ArenaTest, LastAllocationResizesWithinABlockRoundedUpForAlignment) {
  UnsafeArena arena(100);
  arena.Allocate(90);
  // A new current block, aligned to 64 and so rounded up to 128 bytes.
  char* p = arena.AllocateAligned(20, 64);
  EXPECT_EQ(Address(p) % 64, 0u);
  EXPECT_TRUE(arena.ResizeLastAllocation(p, 120));
  std::memset(p, 'x', 120);
  EXPECT_TRUE(arena.ResizeLastAllocation(p, 10));
  EXPECT_EQ(arena.Allocate(1), p + 10);
}

TEST(ArenaTest, SeventeenthBlockGoesToTheOverflowList) {
  UnsafeArena arena(64);
  arena.Allocate(40);                               // the first block
  for (int i = 1; i < 17; ++i) arena.Allocate(40);  // each its own block
  EXPECT_EQ(arena.BlockCount(), 17u);
  arena.Allocate(40);
  arena.Allocate(40);
  EXPECT_EQ(arena.BlockCount(), 19u);
  arena.Reset();
  EXPECT_EQ(arena.BlockCount(), 1u);
  arena.Allocate(40);
  arena.Allocate(40);
  EXPECT_EQ(arena.BlockCount(), 2u);
}

TEST(ArenaTest, AlignedAllocationsInBothPaths) {
  UnsafeArena arena(1024);
  for (size_t alignment : {1u, 2u, 8u, 16u, 64u, 4096u}) {
    for (size_t size : {1u, 3u, 100u, 300u, 5000u}) {
      arena.Allocate(1);  // knock the free pointer off alignment
      char* p = arena.AllocateAligned(size, alignment);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(Address(p) % alignment, 0u)
          << "size " << size << " alignment " << alignment;
      std::memset(p, 0xAB, size);
    }
  }
}

TEST(ArenaTest, PageAlignedArenaConstructsAndAlignsEveryBlock) {
  UnsafeArena arena(nullptr, BaseArena::kPageSize, /*page_aligned=*/true);
  char* first = arena.Allocate(10);
  EXPECT_EQ(Address(first) % BaseArena::kPageSize, 0u);
  char* own = arena.Allocate(9000);  // a block of its own
  EXPECT_EQ(Address(own) % BaseArena::kPageSize, 0u);
  arena.Allocate(8000);
  char* fresh = arena.Allocate(1000);  // a new current block
  EXPECT_EQ(Address(fresh) % BaseArena::kPageSize, 0u);
}

TEST(ArenaTest, CallerSuppliedFirstBlockIsUsedAndNotFreed) {
  alignas(16) static char buffer[512];
  {
    UnsafeArena arena(buffer, sizeof(buffer), /*page_aligned=*/false);
    EXPECT_EQ(arena.Allocate(100), buffer);
    arena.Allocate(450);  // a block of its own
    EXPECT_EQ(arena.BlockCount(), 2u);
  }
  buffer[0] = 'x';  // still ours after the arena is gone
}

TEST(ArenaTest, LockedArenaHandsOutDisjointMemoryToManyThreads) {
  LockedArena arena(256);
  std::vector<std::vector<char*>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&arena, &results, t] {
      for (int i = 0; i < 500; ++i) {
        char* p = arena.Alloc(24);
        std::memset(p, 'a' + t, 24);
        results[t].push_back(p);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    for (char* p : results[t]) {
      ASSERT_EQ(std::string(p, 24), std::string(24, 'a' + t));
    }
  }
  char* last = arena.Alloc(10);
  std::memcpy(last, "0123456789", 10);
  char* grown = arena.Realloc(last, 10, 200);
  EXPECT_EQ(std::string(grown, 10), "0123456789");
  EXPECT_EQ(arena.Realloc(grown, 200, 5), grown);
}

TEST(ArenaDeathTest, ProgrammingErrorsStopTheProcess) {
  EXPECT_DEATH(UnsafeArena arena(8), "orig_block_size = 8");
  EXPECT_DEATH(
      UnsafeArena arena(nullptr, 10000, /*page_aligned=*/true),
      "block_size is not amultiple of kPageSize");
  UnsafeArena arena(256);
  EXPECT_DEATH(arena.AllocateAligned(10, 3),
               "alignment > 0 && 0 == \\(alignment & \\(alignment - 1\\)\\)");
  EXPECT_DEATH(arena.AllocateAligned(10, size_t{2} << 20),
               "Alignment on boundaries greater than 1MB not supported.");
  EXPECT_DEATH(arena.AllocateAligned(100, size_t{2} << 20),
               "adjusted_alignment <= 1U << 20");
}

}  // namespace
}  // namespace torv_kestrane_packaging
