// Fixtures for tests of file operations: a scratch directory, FIFOs, a guard
// against probes that hang, a way to see permission bits while running as
// root, a record of the names a call touched, and a thread's signal mask.
#ifndef PORTABLE_CORE_FILE_TESTING_H_
#define PORTABLE_CORE_FILE_TESTING_H_

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "absl/strings/string_view.h"
#include "absl/types/optional.h"

namespace torv_kestrane_packaging {
namespace file_testing {

// A fresh directory (mode 0755, so an unprivileged user can enter it),
// removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string Path(absl::string_view name) const;
  // Writes a file `name` holding `contents` and returns its path.
  std::string WriteFile(absl::string_view name, absl::string_view contents,
                        int mode = 0644) const;
  std::string MakeDir(absl::string_view name) const;
  std::string MakeFifo(absl::string_view name) const;
  // A symbolic link `name` to `target`.
  std::string MakeSymlink(absl::string_view name,
                          absl::string_view target) const;

 private:
  std::string path_;
};

// Runs `probe`, which may open the FIFO at `fifo_path`. When it has not
// returned after a generous wait, opens the FIFO at both ends to release it
// and returns false; otherwise true. A probe that hangs thus fails its test
// instead of stalling the run.
bool ReturnsWithoutBlocking(const std::string& fifo_path,
                            const std::function<void()>& probe);

// A writer blocked in its open of the FIFO at `path` until a reader opens
// it: any open for reading, even one closed again at once, lets it through.
// Constructing it waits until the writer sleeps in its open; destroying it
// lets the writer through, if nothing did, and joins it.
class BlockedFifoWriter {
 public:
  explicit BlockedFifoWriter(std::string path);
  BlockedFifoWriter(const BlockedFifoWriter&) = delete;
  BlockedFifoWriter& operator=(const BlockedFifoWriter&) = delete;
  ~BlockedFifoWriter();

  // Whether an open for reading let the writer through.
  bool got_through() const { return got_through_.load(); }

 private:
  bool WaitUntilBlocked() const;

  const std::string path_;
  std::atomic<pid_t> thread_id_{0};
  std::atomic<bool> got_through_{false};
  std::thread thread_;
};

// The identity of the unprivileged user: "nobody" on Debian.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// The result of `check` run as an unprivileged user, so permission bits count
// even when the tests run as root. Runs `check` in a child process when the
// process is root, directly otherwise; there it passes only where every
// expectation it made held too.
bool RunUnprivileged(const std::function<bool()>& check);

// The result of `check` run in a child process with a mount namespace of
// its own, once `mount` made the mounts it needs there (they go with the
// child): true where it returned true and every expectation it made held.
// Nothing where the namespace or those mounts cannot be made here, as in
// some sandboxes and containers, for the test to skip.
absl::optional<bool> RunWithMounts(const std::function<bool()>& mount,
                                   const std::function<bool()>& check);

// The result of `check` run in a child process, as an unprivileged user,
// that the system lets start no thread.
bool RunWithoutThreads(const std::function<bool()>& check);

// The result of `check` run in a child process, as an unprivileged user,
// for which the system call `number` fails with `error`, as in a sandbox
// that refuses it.
bool RunRefusingSystemCall(long number, int error,
                           const std::function<bool()>& check);

// As RunRefusingSystemCall, but the call fails only when its argument
// `argument` (counted from 0) has any of the bits of `flags`: a system that
// refuses one use of a call and allows the others.
bool RunRefusingSystemCallWithFlags(long number, int argument, uint32_t flags,
                                    int error,
                                    const std::function<bool()>& check);

// As RunRefusingSystemCall, but the call fails only when the low half of its
// argument `argument` (counted from 0) equals `value`: a system that refuses
// one command of a call, such as one kind of lock of fcntl(2).
bool RunRefusingSystemCallWithArgument(long number, int argument,
                                       uint32_t value, int error,
                                       const std::function<bool()>& check);

// The descriptors that the process holds open.
std::set<int> OpenDescriptors();

// The ids of the threads that the process runs.
std::set<pid_t> ProcessThreads();

// The threads that the process runs now and did not among `before`.
std::set<pid_t> ThreadsSince(const std::set<pid_t>& before);

// Whether every thread started since `before` is gone within a few seconds:
// a thread that was joined may still be listed for a moment, until the
// system has let it go.
bool NoThreadLeftSince(const std::set<pid_t>& before);

// While it lives, the process may open no further file: its soft limit on
// descriptors is lowered to its lowest free descriptor, so that any open
// fails with EMFILE ("Too many open files"), as in a process that ran out.
class ScopedNoFreeDescriptors {
 public:
  ScopedNoFreeDescriptors();
  ScopedNoFreeDescriptors(const ScopedNoFreeDescriptors&) = delete;
  ScopedNoFreeDescriptors& operator=(const ScopedNoFreeDescriptors&) = delete;
  ~ScopedNoFreeDescriptors();

 private:
  struct rlimit saved_;
};

// The signals that the calling thread blocks.
std::set<int> BlockedSignals();

// The signals that stop a run, which only a program's main thread takes.
inline const std::set<int> kStoppingSignals = {SIGINT, SIGTERM, SIGHUP};

// Makes the calling thread block exactly `signals` while it lives.
class ScopedSignalMask {
 public:
  explicit ScopedSignalMask(const std::set<int>& signals);
  ScopedSignalMask(const ScopedSignalMask&) = delete;
  ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;
  ~ScopedSignalMask();

 private:
  sigset_t before_;
};

// The names of the entries of `directory`, sorted.
std::string ListDir(absl::string_view directory);

// The names in `folder` that anything touched while `call` ran (created,
// opened, read, changed, moved or removed), as inotify reports them.
std::set<std::string> NamesTouchedBy(const std::string& folder,
                                     const std::function<void()>& call);

}  // namespace file_testing
}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_FILE_TESTING_H_
