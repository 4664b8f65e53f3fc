// Reads archives back in tests, with libzip, the way a consumer of the
// bundle would: entries by name, each with its bytes.
#ifndef PACKAGING_TOOLS_IO_ZIP_ZIP_TESTING_H_
#define PACKAGING_TOOLS_IO_ZIP_ZIP_TESTING_H_

#include <map>
#include <string>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace zip_testing {

// Entry name to the entry's uncompressed bytes, for every entry of the
// archive at `path`. When the archive cannot be read, the test fails and the
// result is empty.
std::map<std::string, std::string> ReadZipArchive(absl::string_view path);

}  // namespace zip_testing
}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ZIP_TESTING_H_
