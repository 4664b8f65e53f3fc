#include "packaging/tools/torvpublishingtool/commands/validation.h"

#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {

bool IsExecutableFile(absl::string_view path) {
  if (!IsWindowsProgramImage(path)) return false;
  // A program under another name (".com", ".EXE", none) is not one that
  // this program accepts.
  return file_util::HasExtension(path, ".exe");
}

}  // namespace torv_kestrane_packaging
