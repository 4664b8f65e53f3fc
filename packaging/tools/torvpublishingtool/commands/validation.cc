#include "packaging/tools/torvpublishingtool/commands/validation.h"

#include <filesystem>
#include <string>

#include "packaging/tools/torvpublishingtool/validator/pe_image.h"

namespace torv_kestrane_packaging {

bool IsExecutableFile(absl::string_view path) {
  if (!IsWindowsProgramImage(path)) return false;
  // A program under another name (".com", ".EXE", none) is not one that
  // this program accepts.
  return std::filesystem::path(std::string(path)).extension() == ".exe";
}

}  // namespace torv_kestrane_packaging
