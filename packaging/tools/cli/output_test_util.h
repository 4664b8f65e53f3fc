// Test helper: sends a real file descriptor (standard output or standard
// error) to a temporary file, so a test sees the bytes that reached the
// descriptor, not what some stream object holds in its buffer.
#ifndef PACKAGING_TOOLS_CLI_OUTPUT_TEST_UTIL_H_
#define PACKAGING_TOOLS_CLI_OUTPUT_TEST_UTIL_H_

#include <stdio.h>
#include <unistd.h>

#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/log.h"
#include "base/log_file_flags.h"

namespace torv_kestrane_packaging {

class ScopedFdCapture {
 public:
  // Starts capturing `fds`, all into one file, so that the order in which
  // bytes reached them is kept. Whatever earlier code left buffered is
  // flushed first, so it does not land in the capture.
  explicit ScopedFdCapture(std::initializer_list<int> fds) : fds_(fds) {
    FlushAll();
    file_ = tmpfile();
    CHECK(file_ != nullptr);
    for (int fd : fds_) {
      saved_.push_back(dup(fd));
      CHECK(saved_.back() >= 0);
      CHECK(dup2(fileno(file_), fd) >= 0);
    }
  }
  ScopedFdCapture(const ScopedFdCapture&) = delete;
  ScopedFdCapture& operator=(const ScopedFdCapture&) = delete;
  ~ScopedFdCapture() { Release(); }

  // Stops capturing and returns the bytes written to the descriptor. Nothing
  // is flushed before the bytes are read: text that the code under test left
  // in a buffer is missing here, as it would be on a terminal.
  std::string Release() {
    if (file_ == nullptr) return captured_;
    const off_t size = lseek(fileno(file_), 0, SEEK_END);
    captured_.resize(size > 0 ? static_cast<size_t>(size) : 0);
    if (!captured_.empty()) {
      CHECK(pread(fileno(file_), captured_.data(), captured_.size(), 0) ==
            static_cast<ssize_t>(captured_.size()));
    }
    for (size_t i = 0; i < fds_.size(); ++i) {
      CHECK(dup2(saved_[i], fds_[i]) >= 0);
      close(saved_[i]);
    }
    fclose(file_);
    file_ = nullptr;
    return captured_;
  }

 private:
  static void FlushAll() {
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
  }

  std::vector<int> fds_;
  std::vector<int> saved_;
  FILE* file_ = nullptr;
  std::string captured_;
};

// Logs as the program does. In a process that leaves HOLLIN_LOGTOSTDERR and
// HOLLIN_ALSOLOGTOSTDERR unset, the change rules of `logtostderr` and
// `alsologtostderr` lower the stderr threshold to INFO, so every console
// message would also reach standard error as a log line; the program turns
// both flags off, which puts the threshold back at ERROR. The flags are
// restored when the object goes.
class ScopedProgramLogSettings {
 public:
  ScopedProgramLogSettings() {
    absl::SetFlag(&FLAGS_alsologtostderr, false);
    absl::SetFlag(&FLAGS_logtostderr, false);
  }

 private:
  absl::FlagSaver saver_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_CLI_OUTPUT_TEST_UTIL_H_
