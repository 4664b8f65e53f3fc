// The current working directory of the process.
#ifndef BASE_CURRENT_DIR_H_
#define BASE_CURRENT_DIR_H_

#include <string>

namespace torv_kestrane_packaging {

// Sets `dir` to the current working directory, whatever its length. False
// (with errno set and `dir` untouched) when it cannot be read, for example
// after it was removed.
bool GetCurrentDir(std::string* dir);

}  // namespace torv_kestrane_packaging

#endif  // BASE_CURRENT_DIR_H_
