// Where abseil's time-zone library gets the compiled data (TZif) of a named
// zone. `ZoneInfoSourceFactory` is installed as abseil's zone-info source
// factory in every program that links base, before any code runs. On top of
// abseil's own loading from the system's zone files (TZDIR, else
// /usr/share/zoneinfo) it adds:
//   - "Etc/Unknown" as another name of "Etc/GMT";
//   - a table of zones embedded in the program, tried before the zone files
//     (empty in this program; a "mem:" prefix on the name is ignored);
//   - a table of critical zones compiled into the program, used with a
//     warning when the zone files lack the zone (a "crit:" prefix on the name
//     is ignored), so that a system without tzdata still knows
//     "America/Los_Angeles".
#ifndef BASE_TIME_ZONE_INFO_SOURCE_H_
#define BASE_TIME_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace torv_kestrane_packaging {

// One zone's compiled data.
struct ZoneInfoEntry {
  const char* name;
  const unsigned char* data;
  uint64_t size;
  unsigned char md5[16];  // of the data, for whoever checks it
};

// Entries sorted by name in byte order.
struct ZoneInfoTable {
  const ZoneInfoEntry* entries;
  size_t count;
};

// The critical zones and the tz release their data comes from.
extern const ZoneInfoTable kCriticalZoneInfoTable;
extern const char kCriticalZoneInfoRelease[];

// Reads zone data held in memory, which must outlive it. `data` points to
// `size` bytes of any byte type.
class MemZoneInfoSource : public absl::time_internal::cctz::ZoneInfoSource {
 public:
  MemZoneInfoSource(const void* data, size_t size)
      : position_(static_cast<const unsigned char*>(data)),
        end_(position_ + size) {}

  // Copies up to `length` of the remaining bytes; returns how many.
  size_t Read(void* buffer, size_t length) override;
  // Moves on by up to `offset` bytes, stopping at the end; always succeeds.
  int Skip(size_t offset) override;
  // The data carries no version: empty.
  std::string Version() const override;

 private:
  const unsigned char* position_;
  const unsigned char* end_;
};

// A source over an entry of the critical table.
class CriticalZoneInfoSource : public MemZoneInfoSource {
 public:
  using MemZoneInfoSource::MemZoneInfoSource;
  ~CriticalZoneInfoSource() override = default;
};

using ZoneInfoFallback =
    std::function<std::unique_ptr<absl::time_internal::cctz::ZoneInfoSource>(
        const std::string& name)>;

// The source of zone `name`, or null. `fallback` is abseil's loader from the
// system's zone files.
std::unique_ptr<absl::time_internal::cctz::ZoneInfoSource>
ZoneInfoSourceFactory(const std::string& name,
                      const ZoneInfoFallback& fallback);

}  // namespace torv_kestrane_packaging

#endif  // BASE_TIME_ZONE_INFO_SOURCE_H_
