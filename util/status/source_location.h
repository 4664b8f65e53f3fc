// SourceLocation: a line and a file name, captured where a status is made or
// passed on, or where a console message is written.
//
// Functions that record their caller's position take a trailing parameter
//
//   void Report(absl::string_view text,
//               SourceLocation location = SourceLocation::current());
//
// so that a plain call `Report("x")` records the line of that call. Code that
// hands a location on explicitly writes TORV_LOC:
//
//   return InternalErrorBuilder(TORV_LOC) << "short read";
#ifndef UTIL_STATUS_SOURCE_LOCATION_H_
#define UTIL_STATUS_SOURCE_LOCATION_H_

#include <cstdint>
#include <source_location>

// The location of the expression in which it appears.
#define TORV_LOC ::torv_kestrane_packaging::SourceLocation::current()

namespace torv_kestrane_packaging {

class SourceLocation {
 public:
  // The empty location: line 0 and an empty file name. Nothing records it.
  constexpr SourceLocation() = default;

  // `file_name` must outlive the location (a string literal or __FILE__).
  constexpr SourceLocation(std::uint_least32_t line, const char* file_name)
      : line_(line), file_name_(file_name) {}

  // The caller's location when used as a default argument or directly.
  static constexpr SourceLocation current(
      std::source_location location = std::source_location::current()) {
    return SourceLocation(location.line(), location.file_name());
  }

  constexpr std::uint_least32_t line() const { return line_; }
  // Never null; the pointer is stable, so it can serve as a key.
  constexpr const char* file_name() const { return file_name_; }

 private:
  std::uint_least32_t line_ = 0;
  const char* file_name_ = "";
};

}  // namespace torv_kestrane_packaging

#endif  // UTIL_STATUS_SOURCE_LOCATION_H_
