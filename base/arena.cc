/*
 * Implements the arena's block bookkeeping and its slow paths. The inline fast path in the header
 * only bumps freestart_ through the current block; every other request lands in AllocateSlow.
 * There a large request gets a block of its own through NewBlock, and a small one is aligned
 * within the current block or, when that fails, placed in a fresh current block from
 * StartNewBlock. Blocks fill the 16 inline slots of first_blocks_ first and then a lazily created
 * overflow vector, and ReleaseBlocks frees all of them but slot 0. freestart_, remaining_ and
 * last_alloc_ describe the current block and its most recent allocation, the only one
 * ResizeLastAllocation can move.
 */
#include "base/arena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

// Masks such as kPageSize - 1 below work only for a power of two.
static_assert(BaseArena::kPageSize > 0 &&
                  0 == (BaseArena::kPageSize & (BaseArena::kPageSize - 1)),
              "kPageSize is not correctly initialized: not a power of 2.");

// Alignments up to this come from malloc, which on this platform already
// aligns to 16.
constexpr size_t kAlignedAllocThreshold = 16;

// `size` rounded up to a multiple of `alignment` (a power of two), refusing
// a size that would wrap around.
size_t RoundUp(size_t size, size_t alignment) {
  // Example: RoundUp(100, 64) is (100 + 63) & ~63 = 128; the check keeps size + alignment - 1 from
  // wrapping past the largest size_t.
  CHECK_LE(size, std::numeric_limits<size_t>::max() - (alignment - 1))
      << "block size overflows when rounded up to " << alignment;
  return (size + alignment - 1) & ~(alignment - 1);
}

char* AllocateBlockMemory(size_t size, size_t alignment) {
  if (alignment <= kAlignedAllocThreshold) {
    return static_cast<char*>(std::malloc(size));
  }
  // posix_memalign accepts sizes below the alignment, which NewBlock may ask
  // for; memory from either allocator goes back through free.
  void* mem = nullptr;
  if (posix_memalign(&mem, alignment, size) != 0) return nullptr;
  return static_cast<char*>(mem);
}

}  // namespace

BaseArena::BaseArena(char* first, size_t block_size, bool page_aligned)
    : block_size_(block_size),
      first_block_is_external_(first != nullptr),
      page_aligned_(page_aligned) {
  // Reset skips up to 7 bytes to reach 8-byte alignment, so a block longer than 8 always keeps at
  // least one usable byte after that step.
  CHECK_GT(block_size_, static_cast<size_t>(kDefaultAlignment))
      << "orig_block_size = " << block_size;
  if (first != nullptr) {
    CHECK(!page_aligned_ ||
          (reinterpret_cast<uintptr_t>(first) & (kPageSize - 1)) == 0);
    // An external first block is recorded with alignment 0 and is checked for page alignment only
    // when page_aligned is set.
    first_blocks_[0] = {first, block_size_, 0};
  } else if (page_aligned_) {
    CHECK_EQ(block_size_ & (kPageSize - 1), 0U)
        << "block_size is not a" << "multiple of kPageSize";
    first_blocks_[0] = {AllocateBlockMemory(block_size_, kPageSize),
                        block_size_, kPageSize};
    CHECK(nullptr != first_blocks_[0].mem);
  } else {
    first_blocks_[0] = {static_cast<char*>(std::malloc(block_size_)),
                        block_size_, 0};
    CHECK(nullptr != first_blocks_[0].mem);
  }
  BaseArena::Reset();
}

BaseArena::~BaseArena() {
  ReleaseBlocks();
  // An external first block belongs to the caller and is left alone.
  if (!first_block_is_external_) std::free(first_blocks_[0].mem);
}

void BaseArena::Reset() {
  ReleaseBlocks();
  freestart_ = first_blocks_[0].mem;
  remaining_ = first_blocks_[0].size;
  last_alloc_ = nullptr;
  CHECK(SatisfyAlignment(kDefaultAlignment));
}

size_t BaseArena::BlockCount() const {
  // Example: 16 inline slots in use plus 3 overflow entries gives 19.
  return blocks_used_ + (overflow_blocks_ ? overflow_blocks_->size() : 0);
}

void BaseArena::ReleaseBlocks() {
  // Starts at 1 because slot 0 holds the first block, which persists across Reset.
  for (int i = 1; i < blocks_used_; ++i) {
    std::free(first_blocks_[i].mem);
    first_blocks_[i] = ArenaBlock();
  }
  blocks_used_ = 1;
  if (overflow_blocks_) {
    for (const ArenaBlock& block : *overflow_blocks_) std::free(block.mem);
    // Dropping the vector sends the next block after Reset back to inline slot 1.
    overflow_blocks_.reset();
  }
}

bool BaseArena::SatisfyAlignment(size_t alignment) {
  // Example: freestart_ ending in 0x5 with alignment 8 has overage 5 and waste 3.
  const size_t overage =
      reinterpret_cast<uintptr_t>(freestart_) & (alignment - 1);
  if (overage > 0) {
    const size_t waste = alignment - overage;
    // Equality fails too, so success always leaves at least one byte in the block.
    if (waste >= remaining_) return false;
    freestart_ += waste;
    remaining_ -= waste;
  }
  CHECK_EQ(0U, reinterpret_cast<size_t>(freestart_) & (alignment - 1));
  return true;
}

char* BaseArena::AllocateSlow(size_t size, size_t alignment) {
  // The header's fast path takes only nonzero sizes with alignment 1, so every zero-sized request
  // comes here and yields null.
  if (size == 0) return nullptr;
  CHECK(alignment > 0 && 0 == (alignment & (alignment - 1)));
  // More than a quarter of the block (over 64 bytes for block_size 256) gets its own block.
  // freestart_, remaining_ and last_alloc_ stay on the current block, so such memory is never
  // resizable in place.
  if (block_size_ == 0 || size > block_size_ / 4) {
    return NewBlock(size, alignment)->mem;
  }
  if (!SatisfyAlignment(alignment) || size > remaining_) {
    // The rest of the old block is abandoned. The new block is aligned to at least `alignment` and
    // holds block_size_, four times the largest size that reaches here.
    StartNewBlock(alignment);
  }
  CHECK_LE(size, remaining_);
  remaining_ -= size;
  last_alloc_ = freestart_;
  freestart_ += size;
  return last_alloc_;
}

void BaseArena::StartNewBlock(size_t alignment) {
  const ArenaBlock* block = NewBlock(block_size_, alignment);
  freestart_ = block->mem;
  remaining_ = block->size;
  CHECK(SatisfyAlignment(alignment));
}

const ArenaBlock* BaseArena::NewBlock(size_t block_size,
                                                 size_t alignment) {
  ArenaBlock* block = nullptr;
  // The slot is claimed before allocating; a failed allocation is fatal, so no claimed slot stays
  // empty.
  if (blocks_used_ < kInlineBlocks) {
    block = &first_blocks_[blocks_used_++];
  } else {
    if (!overflow_blocks_) {
      overflow_blocks_ = std::make_unique<std::vector<ArenaBlock>>();
    }
    block = &overflow_blocks_->emplace_back();
  }
  CHECK(block != nullptr);

  size_t adjusted_alignment = 1;
  if (page_aligned_) {
    // Page-aligned arenas align to both the page and the request, e.g. lcm(8192, 64) = 8192; the
    // others align to at least 8 once any alignment above 1 is asked for.
    adjusted_alignment = std::lcm(kPageSize, alignment);
  } else if (alignment > 1) {
    adjusted_alignment = std::lcm(alignment, kDefaultAlignment);
  }
  CHECK_LE(adjusted_alignment, 1U << 20)
      << "Alignment on boundaries greater than 1MB not supported.";

  size_t adjusted_block_size = block_size;
  // Up to 16, malloc suffices and the size stays exact. Example: block_size 100 with alignment 64
  // becomes 128, and a page-aligned 9000 becomes 16384.
  if (adjusted_alignment > kAlignedAllocThreshold) {
    if (adjusted_block_size > adjusted_alignment) {
      adjusted_block_size = RoundUp(adjusted_block_size, adjusted_alignment);
    }
    if (page_aligned_) {
      adjusted_block_size = RoundUp(adjusted_block_size, kPageSize);
    }
  }
  block->mem = AllocateBlockMemory(adjusted_block_size, adjusted_alignment);
  block->size = adjusted_block_size;
  block->alignment = adjusted_alignment;
  CHECK(nullptr != block->mem)
      << "block_size=" << block_size
      << " adjusted_block_size=" << adjusted_block_size
      << " alignment=" << alignment
      << " adjusted_alignment=" << adjusted_alignment;
  return block;
}

bool BaseArena::ResizeLastAllocation(char* p, size_t new_size) {
  // Own-block allocations never update last_alloc_, so after one of them the previous in-block
  // allocation is still the resizable one.
  if (p == nullptr || p != last_alloc_) return false;
  // Blocks rounded up for alignment may exceed block_size_, so the bound is
  // the current block's end, which `remaining_` measures.
  CHECK(freestart_ >= last_alloc_);
  const size_t available = static_cast<size_t>(freestart_ - last_alloc_) +
                           remaining_;
  if (new_size > available) return false;
  // Growing or shrinking only moves the boundary between the allocation and the free rest of its
  // block.
  freestart_ = last_alloc_ + new_size;
  remaining_ = available - new_size;
  return true;
}

char* BaseArena::ShrinkLastAllocation(char* p, size_t new_size) {
  // The result is ignored: when p cannot be resized, it simply keeps its larger size.
  ResizeLastAllocation(p, new_size);
  return p;
}

char* BaseArena::Reallocate(char* p, size_t old_size, size_t new_size) {
  if (ResizeLastAllocation(p, new_size)) return p;
  // A shrinking pointer that is not last stays as is; its tail is not reclaimed.
  if (new_size <= old_size) return p;
  // The old bytes stay allocated in the arena until Reset.
  char* fresh = Allocate(new_size);
  if (old_size > 0) std::memcpy(fresh, p, old_size);
  return fresh;
}

char* BaseArena::CopyBytes(const char* p, size_t length) {
  char* copy = Allocate(length);
  if (length > 0) std::memcpy(copy, p, length);
  return copy;
}

char* BaseArena::CopyWithNul(const char* p, size_t length) {
  // Keeps length + 1 from wrapping to 0.
  CHECK_LT(length, std::numeric_limits<size_t>::max());
  // Length 0 still allocates one byte, so the result is a non-null empty string.
  char* copy = Allocate(length + 1);
  if (length > 0) std::memcpy(copy, p, length);
  copy[length] = '\0';
  return copy;
}

char* LockedArena::Alloc(size_t size) {
  absl::MutexLock lock(&mutex_);
  return AllocateAligned(size, 1);
}

char* LockedArena::Realloc(char* p, size_t old_size, size_t new_size) {
  {
    absl::MutexLock lock(&mutex_);
    if (ResizeLastAllocation(p, new_size)) return p;
  }
  if (new_size <= old_size) return p;
  char* fresh = Alloc(new_size);
  if (old_size > 0) std::memcpy(fresh, p, old_size);
  return fresh;
}

}  // namespace torv_kestrane_packaging
