/*
 * Supplies abseil's time-zone library with zone data: ZoneInfoSourceFactory tries, in order, an
 * alias for "Etc/Unknown", an embedded table, abseil's own fallback loader and a compiled-in
 * critical table, returning the first source found or null. Table entries are served by
 * MemZoneInfoSource, which reads bytes straight from memory.
 */
#include "base/time/zone_info_source.h"

#include <algorithm>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace {

// Zones embedded in the program, tried before the system's zone files.
constexpr ZoneInfoTable kEmbeddedZoneInfoTable = {nullptr, 0};

// The entry of `table` named `name`, or null.
const ZoneInfoEntry* FindZone(const ZoneInfoTable& table,
                              absl::string_view name) {
  // The table must be sorted by name in byte order for lower_bound; an empty table has begin equal
  // to end and yields null.
  const ZoneInfoEntry* const end = table.entries + table.count;
  const ZoneInfoEntry* const entry = std::lower_bound(
      table.entries, end, name,
      [](const ZoneInfoEntry& e, absl::string_view key) {
        return absl::string_view(e.name) < key;
      });
  // lower_bound gives where the name would go; only an exact match counts.
  if (entry == end || entry->name != name) return nullptr;
  return entry;
}

absl::string_view WithoutPrefix(absl::string_view name,
                                absl::string_view prefix) {
  absl::ConsumePrefix(&name, prefix);
  return name;
}

}  // namespace

size_t MemZoneInfoSource::Read(void* buffer, size_t length) {
  const size_t count =
      std::min(length, static_cast<size_t>(end_ - position_));
  if (count > 0) std::memcpy(buffer, position_, count);
  position_ += count;
  return count;
}

int MemZoneInfoSource::Skip(size_t offset) {
  // Skipping past the end stops at the end, and 0 is returned in every case.
  position_ += std::min(offset, static_cast<size_t>(end_ - position_));
  return 0;
}

std::string MemZoneInfoSource::Version() const { return std::string(); }

std::unique_ptr<absl::time_internal::cctz::ZoneInfoSource>
ZoneInfoSourceFactory(const std::string& name,
                      const ZoneInfoFallback& fallback) {
  // Resolved by recursion under the other name, so all later steps see "Etc/GMT".
  if (name == "Etc/Unknown") return ZoneInfoSourceFactory("Etc/GMT", fallback);

  if (const ZoneInfoEntry* entry =
          FindZone(kEmbeddedZoneInfoTable, WithoutPrefix(name, "mem:"))) {
    return std::make_unique<MemZoneInfoSource>(entry->data, entry->size);
  }
  // The fallback gets the name as given, prefix included.
  if (fallback) {
    if (auto source = fallback(name)) return source;
  }
  if (const ZoneInfoEntry* entry =
          FindZone(kCriticalZoneInfoTable, WithoutPrefix(name, "crit:"))) {
    ABSL_RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data",
                 entry->name);
    return std::make_unique<CriticalZoneInfoSource>(entry->data, entry->size);
  }
  return nullptr;
}

}  // namespace torv_kestrane_packaging

// Replaces abseil's weak default. Constant-initialised, so it is in place
// before any zone is loaded, even during static initialisation.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {

ABSL_CONST_INIT ZoneInfoSourceFactory zone_info_source_factory =
    torv_kestrane_packaging::ZoneInfoSourceFactory;

}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl
