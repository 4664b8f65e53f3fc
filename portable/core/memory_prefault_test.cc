/*
 * Tests PrefaultForWriting on fresh anonymous mappings, asking mincore which pages became present,
 * and checks that it and ReservePrefaulted leave contents and elements as they were.
 * SystemPrefaults probes whether the kernel accepts MADV_POPULATE_WRITE, so that the presence test
 * is skipped where it cannot.
 */
#include "portable/core/memory_prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

// Pages of fresh anonymous memory, none of them present until touched.
class FreshPages {
 public:
  explicit FreshPages(size_t count)
      : size_(count * getpagesize()),
        data_(static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~FreshPages() { munmap(data_, size_); }

  char* data() const { return data_; }
  size_t size() const { return size_; }

  // Whether each page is present, as the system tells.
  std::vector<bool> Present() const {
    std::vector<unsigned char> pages(size_ / getpagesize());
    EXPECT_EQ(mincore(data_, size_, pages.data()), 0) << strerror(errno);
    std::vector<bool> present;
    // Only the low bit of each byte mincore fills tells whether that page is resident.
    for (unsigned char page : pages) present.push_back(page & 1);
    return present;
  }

 private:
  size_t size_;
  char* data_;
};

bool SystemPrefaults() {
  const FreshPages probe(1);
  return madvise(probe.data(), probe.size(), MADV_POPULATE_WRITE) == 0;
}

TEST(PrefaultForWritingTest, MakesThePagesHoldingTheBytesPresent) {
  if (!SystemPrefaults()) GTEST_SKIP() << "this kernel cannot prefault";
  const size_t page = getpagesize();
  const FreshPages pages(8);
  ASSERT_NE(pages.data(), MAP_FAILED);
  // From the middle of page 2 to the middle of page 5.
  PrefaultForWriting(pages.data() + 2 * page + 100, 3 * page);
  EXPECT_EQ(pages.Present(), std::vector<bool>({false, false, true, true,
                                                true, true, false, false}));
}

TEST(PrefaultForWritingTest, KeepsWhatTheMemoryHolds) {
  const size_t page = getpagesize();
  std::string text(6 * page, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  const std::string before = text;
  PrefaultForWriting(text.data() + 3, text.size() - 10);
  PrefaultForWriting(text.data() + 5, 0);
  // Two bytes straddling the end of the first page reach into two pages.
  PrefaultForWriting(text.data() + page - 1, 2);
  EXPECT_EQ(text, before);
}

TEST(ReservePrefaultedTest, ReservesAndKeepsTheElements) {
  std::vector<uint64_t> numbers = {1, 2, 3};
  ReservePrefaulted(numbers, 100000);
  EXPECT_GE(numbers.capacity(), 100000u);
  // Reserving may move the three elements to new storage; only the room after them is prefaulted,
  // so their values stay.
  EXPECT_EQ(numbers, std::vector<uint64_t>({1, 2, 3}));
  // Asking for less than there is changes nothing.
  ReservePrefaulted(numbers, 2);
  EXPECT_EQ(numbers, std::vector<uint64_t>({1, 2, 3}));
}

}  // namespace
}  // namespace torv_kestrane_packaging
