#include "base/current_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace torv_kestrane_packaging {

bool GetCurrentDir(std::string* dir) {
  // glibc allocates a buffer of the size the path needs.
  char* path = ::getcwd(nullptr, 0);
  if (path == nullptr) return false;
  dir->assign(path);
  std::free(path);
  return true;
}

}  // namespace torv_kestrane_packaging
