// Files built into the program: a table of records, in order, ended by a
// record whose name is null.
#ifndef HTML_EMBEDDED_FILES_H_
#define HTML_EMBEDDED_FILES_H_

#include <cstdint>

namespace torv_kestrane_packaging {

struct EmbeddedFile {
  const char* name;           // null in the final record
  const unsigned char* data;  // constant for the life of the process
  uint64_t size;
  unsigned char digest[16];   // MD5 of the data
};

// The first record of the table.
const EmbeddedFile* GetEmbeddedFiles();

}  // namespace torv_kestrane_packaging

#endif  // HTML_EMBEDDED_FILES_H_
