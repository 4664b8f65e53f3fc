/*
 * Helpers for tests of file operations, run in one process or in forked children. ScratchDir makes
 * a private temporary directory and fills it, and the FIFO helpers detect and release opens that
 * block. The Run* functions fork a child, prepare it (unprivileged user, seccomp filter, own mount
 * namespace or a zero process limit) and report the check through its exit status. Others list
 * /proc/self/fd and /proc/self/task, lower the descriptor limit, record the names inotify reports,
 * and read or set a thread's signal mask, with the scoped classes restoring state in their
 * destructors.
 */
#include "portable/core/file_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace file_testing {
ScratchDir::ScratchDir() {
  std::string pattern = ::testing::TempDir() + "file_test_XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so on success `pattern` holds the created path.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  // mkdtemp creates the directory with mode 0700; widening it lets a child that dropped to the
  // unprivileged user enter it.
  chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a removal error from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Path(absl::string_view name) const {
  return absl::StrCat(path_, "/", name);
}

std::string ScratchDir::WriteFile(absl::string_view name,
                                  absl::string_view contents, int mode) const {
  const std::string path = Path(name);
  // The temporary stream is flushed and closed at the end of this statement, before chmod. Setting
  // the mode afterwards keeps the umask from narrowing it.
  std::ofstream(path, std::ios::binary) << contents;
  chmod(path.c_str(), mode);
  return path;
}

std::string ScratchDir::MakeDir(absl::string_view name) const {
  const std::string path = Path(name);
  EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
  return path;
}

std::string ScratchDir::MakeFifo(absl::string_view name) const {
  const std::string path = Path(name);
  EXPECT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
  return path;
}

std::string ScratchDir::MakeSymlink(absl::string_view name,
                                    absl::string_view target) const {
  const std::string path = Path(name);
  EXPECT_EQ(symlink(std::string(target).c_str(), path.c_str()), 0) << path;
  return path;
}

bool ReturnsWithoutBlocking(const std::string& fifo_path,
                            const std::function<void()>& probe) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The lambda captures `probe` and `done` by reference, so the thread must end before this
  // function returns.
  std::thread runner([&] {
    probe();
    done.set_value();
  });
  const bool returned =
      finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) {
    // Opening both ends of a FIFO never blocks and completes a blocked open
    // of either end; closing them again ends a blocked read.
    const int fd = open(fifo_path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) close(fd);
    // After the release, waits without a limit so that join below cannot hang on a probe still
    // inside its open.
    finished.wait();
  }
  runner.join();
  return returned;
}

// The thread starts in the initializer list; `path_` is declared before `thread_`, so it is built
// before the thread reads it.
BlockedFifoWriter::BlockedFifoWriter(std::string path)
    : path_(std::move(path)), thread_([this] {
        // Publishes the thread's kernel id so WaitUntilBlocked can find its /proc/self/task entry.
        thread_id_.store(gettid());
        const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        // Set once open returns, whether or not it succeeded.
        got_through_.store(true);
        if (fd >= 0) close(fd);
      }) {
  EXPECT_TRUE(WaitUntilBlocked()) << "the writer never blocked on " << path_;
}

BlockedFifoWriter::~BlockedFifoWriter() {
  // Opening both ends never blocks and completes the writer's open.
  const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // The descriptor stays open until the writer is joined, so its open completes before this end
  // closes again.
  thread_.join();
  if (fd >= 0) close(fd);
}

// The kernel shows a thread's system call only while the thread sleeps in
// it, and the writer's open sleeps nowhere else for long.
bool BlockedFifoWriter::WaitUntilBlocked() const {
  // The trailing space stops a longer call number with the same leading digits from matching.
  const std::string sleeping_in_open = absl::StrCat(SYS_openat, " ");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends early with false when the writer already got through, since it can no longer be seen
  // blocked.
  while (!got_through() && std::chrono::steady_clock::now() < deadline) {
    const pid_t thread_id = thread_id_.load();
    std::string system_call;
    // An id of 0 means the thread has not started yet; the empty line then matches nothing and the
    // loop polls again.
    if (thread_id != 0) {
      // Read as a stream: the file shows a size of 0.
      std::getline(std::ifstream(absl::StrCat("/proc/self/task/", thread_id,
                                              "/syscall")),
                   system_call);
    }
    if (absl::StartsWith(system_call, sleeping_in_open)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

namespace {

bool DropPrivileges() {
  // Groups are cleared and the gid set before the uid, because after setuid a non-root process can
  // change neither. A process that is not root is left as it is.
  return geteuid() != 0 ||
         (setgroups(0, nullptr) == 0 && setgid(kUnprivilegedGid) == 0 &&
          setuid(kUnprivilegedUid) == 0);
}

// Runs `check` in a child that `prepare` set up, unless it failed.
// Whether `check`, run in a child process, passed: it returned true, and
// every expectation it made in the child held, since the test that forked
// it never sees them fail.
bool PassesInChild(const std::function<bool()>& check) {
  return check() && !::testing::Test::HasFailure();
}

bool RunInChild(const std::function<bool()>& prepare,
                const std::function<bool()>& check) {
  const pid_t child = fork();
  // The child reports 0 for pass, 1 for fail and 2 when `prepare` failed. _exit skips the exit
  // handlers and destructors copied from the parent.
  if (child == 0) _exit(prepare() ? (PassesInChild(check) ? 0 : 1) : 2);
  int status = 0;
  // A failed fork or wait, a child killed by a signal, or status 2 all count as a failure to set
  // up.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 2) {
    ADD_FAILURE() << "could not set up the child process for the check";
    return false;
  }
  return WEXITSTATUS(status) == 0;
}

// Runs `check` in a child process, as an unprivileged user, under the
// seccomp `filter`.
bool RunUnderFilter(std::vector<sock_filter> filter,
                    const std::function<bool()>& check) {
  return RunInChild(
      [&filter] {
        // The program points into `filter`, which lives in the caller's frame until prctl has
        // copied it into the kernel.
        sock_fprog program = {static_cast<unsigned short>(filter.size()),
                              filter.data()};
        // Privileges are dropped before the filter goes on, so the filter cannot refuse setgroups,
        // setgid or setuid. PR_SET_NO_NEW_PRIVS is needed before a process without privileges may
        // install a filter.
        return DropPrivileges() &&
               prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
      },
      check);
}

// A seccomp filter under which the system call `number` fails with `error`
// where the low half of its argument `argument` (counted from 0) passes the
// test `jump` (BPF_JEQ: equals `value`; BPF_JSET: has any of its bits). The
// low half holds flags and commands on a little-endian machine.
std::vector<sock_filter> RefusingWhereArgument(long number, int argument,
                                               uint16_t jump, uint32_t value,
                                               int error) {
  // Each argument is 8 bytes, so argument 1 starts 8 bytes past `args`. A 32-bit load there reads
  // its low half on a little-endian machine.
  const uint32_t argument_offset =
      offsetof(seccomp_data, args) + argument * sizeof(uint64_t);
  // A number that does not match jumps 3 ahead to ALLOW; an argument that fails the test jumps 1
  // ahead to ALLOW. Only the low 16 bits of `error` fit in the returned value.
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset),
      BPF_JUMP(BPF_JMP | jump | BPF_K, value, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

}  // namespace

bool RunUnprivileged(const std::function<bool()>& check) {
  // Run directly, its expectations report to the current test without a fork.
  if (geteuid() != 0) return check();
  return RunInChild(DropPrivileges, check);
}

absl::optional<bool> RunWithMounts(const std::function<bool()>& mount,
                                   const std::function<bool()>& check) {
  // Kept apart from 0 and 1 so the parent can tell "could not mount" from a failed check.
  constexpr int kCannotMount = 77;
  const pid_t child = fork();
  if (child == 0) {
    // Making "/" recursively private stops the child's mounts from propagating back to the
    // parent's namespace. `mount` runs only if both steps succeed.
    const bool mounted =
        unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount();
    _exit(!mounted ? kCannotMount : PassesInChild(check) ? 0 : 1);
  }
  int status = 0;
  // A failed fork or wait, or a child killed by a signal, gives false rather than nothing.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return false;
  }
  if (WEXITSTATUS(status) == kCannotMount) return absl::nullopt;
  return WEXITSTATUS(status) == 0;
}

bool RunWithoutThreads(const std::function<bool()>& check) {
  return RunInChild(
      [] {
        // The limit counts the user's processes and threads, and binds no
        // root process.
        const struct rlimit none = {0, 0};
        // Dropping privileges first makes the limit bind. The child itself already counts as one
        // of the user's processes, so a zero limit refuses any new thread or process.
        return DropPrivileges() && setrlimit(RLIMIT_NPROC, &none) == 0;
      },
      check);
}

bool RunRefusingSystemCall(long number, int error,
                           const std::function<bool()>& check) {
  // A call whose number does not match skips one instruction to ALLOW.
  return RunUnderFilter(
      {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number),
                   0, 1),
          BPF_STMT(BPF_RET | BPF_K,
                   SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      },
      check);
}

bool RunRefusingSystemCallWithFlags(long number, int argument, uint32_t flags,
                                    int error,
                                    const std::function<bool()>& check) {
  // BPF_JSET passes where the argument ANDed with `flags` is nonzero.
  return RunUnderFilter(
      RefusingWhereArgument(number, argument, BPF_JSET, flags, error), check);
}

bool RunRefusingSystemCallWithArgument(long number, int argument,
                                       uint32_t value, int error,
                                       const std::function<bool()>& check) {
  return RunUnderFilter(
      RefusingWhereArgument(number, argument, BPF_JEQ, value, error), check);
}

namespace {

// The numbers that name the entries of the folder `folder` of /proc, but
// for the descriptor that lists it.
std::set<int> NumbersIn(const char* folder) {
  std::set<int> numbers;
  // "." and ".." fail SimpleAtoi and are skipped. The listing's own descriptor shows in
  // /proc/self/fd while it is open, so it is left out.
  DIR* listing = opendir(folder);
  if (listing == nullptr) {
    ADD_FAILURE() << "cannot list " << folder << ": " << strerror(errno);
    return numbers;
  }
  while (const dirent* entry = readdir(listing)) {
    int number;
    if (absl::SimpleAtoi(entry->d_name, &number) && number != dirfd(listing)) {
      numbers.insert(number);
    }
  }
  closedir(listing);
  return numbers;
}

}  // namespace

std::set<int> OpenDescriptors() { return NumbersIn("/proc/self/fd"); }

std::set<pid_t> ProcessThreads() { return NumbersIn("/proc/self/task"); }

std::set<pid_t> ThreadsSince(const std::set<pid_t>& before) {
  std::set<pid_t> since;
  for (const pid_t thread : ProcessThreads()) {
    if (!before.contains(thread)) since.insert(thread);
  }
  return since;
}

bool NoThreadLeftSince(const std::set<pid_t>& before) {
  // 500 attempts at 10 ms each allow about five seconds, followed by one last look.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (ThreadsSince(before).empty()) return true;
    usleep(10000);
  }
  return ThreadsSince(before).empty();
}

ScopedNoFreeDescriptors::ScopedNoFreeDescriptors() {
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
  // open returns the lowest free descriptor. With 0 to 2 in use, that is 3, and a soft limit of 3
  // then makes the next open, which would get 3 again, fail.
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit none_left = saved_;
  // Only the soft limit drops; the hard limit stays, so the destructor can raise it back.
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
}

ScopedNoFreeDescriptors::~ScopedNoFreeDescriptors() {
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0);
}

std::set<std::string> NamesTouchedBy(const std::string& folder,
                                     const std::function<void()>& call) {
  std::set<std::string> names;
  // Nonblocking, so the read loop ends once the queued events are drained instead of waiting for
  // more.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, folder.c_str(), IN_ALL_EVENTS), 0);
  call();
  // Each record is a header followed by `len` bytes of NUL-padded name. An event on the watched
  // folder itself has `len` 0 and no name.
  alignas(inotify_event) char buffer[64 * 1024];
  ssize_t length;
  while ((length = read(fd, buffer, sizeof(buffer))) > 0) {
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) names.insert(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return names;
}

std::set<int> BlockedSignals() {
  sigset_t mask;
  // A null new set only queries the mask and changes nothing.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::set<int> blocked;
  // Valid signals run from 1 to NSIG - 1.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) == 1) blocked.insert(signal);
  }
  return blocked;
}

ScopedSignalMask::ScopedSignalMask(const std::set<int>& signals) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : signals) sigaddset(&mask, signal);
  // SIG_SETMASK replaces the whole mask and saves the old one for the destructor.
  EXPECT_EQ(pthread_sigmask(SIG_SETMASK, &mask, &before_), 0);
}

ScopedSignalMask::~ScopedSignalMask() {
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

std::string ListDir(absl::string_view directory) {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(directory))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return absl::StrJoin(names, ",");
}

}  // namespace file_testing
}  // namespace torv_kestrane_packaging
