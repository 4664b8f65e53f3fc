// Arenas: block allocators that hand out memory by bumping a pointer through
// large blocks and free nothing individually. Everything goes back at once
// on Reset or destruction.
//
//   UnsafeArena arena(256);
//   char* copy = arena.CopyWithNul(text.data(), text.size());
//   ...
//   arena.Reset();  // `copy` is gone
//
// The first 16 blocks are tracked without any allocation of bookkeeping.
// A request larger than a quarter of the block size that does not fit the
// current block gets a block of its own, so it wastes nothing; the most
// recent allocation can grow or shrink in place.
//
// UnsafeArena is for one thread at a time; LockedArena serialises its
// allocations with a mutex.
#ifndef BASE_ARENA_H_
#define BASE_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/synchronization/mutex.h"

namespace torv_kestrane_packaging {

// One block of an arena: its memory, length, and the alignment it was
// allocated with (0 for a first block allocated without one).
struct ArenaBlock {
  char* mem = nullptr;
  size_t size = 0;
  size_t alignment = 0;
};

class BaseArena {
 public:
  static constexpr size_t kPageSize = 8192;
  static constexpr size_t kDefaultAlignment = 8;

  BaseArena(const BaseArena&) = delete;
  BaseArena& operator=(const BaseArena&) = delete;
  // Frees every block except a first block supplied by the caller.
  virtual ~BaseArena();

  // Releases every block but the first; the arena is empty again. Memory
  // handed out before must not be used afterwards.
  virtual void Reset();

  // `size` bytes with alignment 1, or null for size 0.
  virtual char* Alloc(size_t size) = 0;
  // A block holding the first `old_size` bytes at `p`, at least `new_size`
  // long: `p` itself when it can be resized in place or is shrinking.
  virtual char* Realloc(char* p, size_t old_size, size_t new_size) = 0;

  virtual BaseArena* AsBaseArena() { return this; }

  // Blocks in use, the first included.
  size_t BlockCount() const;

 protected:
  // `first` (which the caller keeps owning) or null for a block of the
  // arena's own. With `page_aligned`, every block is aligned to kPageSize
  // and sized in its multiples. `block_size` must exceed kDefaultAlignment.
  BaseArena(char* first, size_t block_size, bool page_aligned);

  char* Allocate(size_t size) { return AllocateAligned(size, 1); }
  // `alignment` must be a power of two of at most 1 MiB.
  char* AllocateAligned(size_t size, size_t alignment) {
    if (ABSL_PREDICT_TRUE(size > 0 && size <= remaining_ && alignment == 1)) {
      last_alloc_ = freestart_;
      freestart_ += size;
      remaining_ -= size;
      return last_alloc_;
    }
    return AllocateSlow(size, alignment);
  }

  // Resizes the most recent allocation in place; false when `p` is not it or
  // the rest of its block cannot hold `new_size`.
  bool ResizeLastAllocation(char* p, size_t new_size);
  // `p`, resized in place when it is the most recent allocation and the new
  // size fits.
  char* ShrinkLastAllocation(char* p, size_t new_size);
  char* Reallocate(char* p, size_t old_size, size_t new_size);

  // A copy of the bytes (null for length 0); the same followed by a NUL.
  char* CopyBytes(const char* p, size_t length);
  char* CopyWithNul(const char* p, size_t length);

 private:
  static constexpr int kInlineBlocks = 16;

  char* AllocateSlow(size_t size, size_t alignment);
  bool SatisfyAlignment(size_t alignment);
  void StartNewBlock(size_t alignment);
  const ArenaBlock* NewBlock(size_t block_size, size_t alignment);
  void ReleaseBlocks();

  size_t remaining_ = 0;
  const size_t block_size_;
  char* freestart_ = nullptr;
  char* last_alloc_ = nullptr;
  std::unique_ptr<std::vector<ArenaBlock>> overflow_blocks_;
  const bool first_block_is_external_;
  const bool page_aligned_;
  uint8_t blocks_used_ = 1;
  ArenaBlock first_blocks_[kInlineBlocks];
};

// An arena without locking.
class UnsafeArena : public BaseArena {
 public:
  explicit UnsafeArena(size_t block_size)
      : BaseArena(nullptr, block_size, /*page_aligned=*/false) {}
  // Over a caller-owned first block of `block_size` bytes.
  UnsafeArena(char* first, size_t block_size, bool page_aligned)
      : BaseArena(first, block_size, page_aligned) {}

  char* Alloc(size_t size) override { return Allocate(size); }
  char* Realloc(char* p, size_t old_size, size_t new_size) override {
    return Reallocate(p, old_size, new_size);
  }
  UnsafeArena* AsUnsafeArena() { return this; }

  using BaseArena::Allocate;
  using BaseArena::AllocateAligned;
  using BaseArena::CopyBytes;
  using BaseArena::CopyWithNul;
  using BaseArena::Reallocate;
  using BaseArena::ResizeLastAllocation;
  using BaseArena::ShrinkLastAllocation;
};

// An arena whose allocations hold a mutex. Reset and destruction are not
// locked: they need exclusive use.
class LockedArena : public BaseArena {
 public:
  explicit LockedArena(size_t block_size)
      : BaseArena(nullptr, block_size, /*page_aligned=*/false) {}

  char* Alloc(size_t size) override;
  char* Realloc(char* p, size_t old_size, size_t new_size) override;

 private:
  absl::Mutex mutex_;
};

}  // namespace torv_kestrane_packaging

#endif  // BASE_ARENA_H_
