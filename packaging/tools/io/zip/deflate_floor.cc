// Measures the least a bundle's compression can cost: the deflate and CRC-32
// work that build-bundle must do for a set of files, with nothing else, in a
// plain loop straight on zlib. scripts/bench sets build-bundle's times
// against it.
//
//   deflate_floor [--threads=N] PATH...
//
// Each PATH is a file or a folder, whose regular files are taken at any
// depth; the files are then deflated in path order. With more than one
// thread (the default is every core the process may use) the work is that
// of build-bundle: a file of at most 4 MiB is one stream, a larger one is
// cut into blocks of 1 MiB, each primed with the 32 KiB before it and ended
// with a sync flush (the last one ends the stream), and the files and blocks
// are taken in order by the threads. With one thread, the one-core floor,
// every file is one stream, which is the cheapest way to deflate it.
//
// The files are listed before the clock starts; opening, reading, deflating
// and CRC-32 are timed. It prints one line of key=value pairs:
//
//   deflate_floor files=20011 tasks=20011 threads=8 bytes=... deflated=...
//       crc_sum=... wall_seconds=0.412 cpu_seconds=3.201
//
// (on one line), where deflated is the size of all deflated streams and
// crc_sum the sum of the CRC-32 of every file or block.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/strip.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace {

// build-bundle's deflate settings.
constexpr int kLevel = 9;
constexpr int kWindowBits = -15;
constexpr int kMemoryLevel = 9;
// The largest file deflated as one stream, the blocks of larger ones and
// the part of the file before a block that primes it.
constexpr int64_t kWholeLimit = int64_t{4} << 20;
constexpr int64_t kBlockSize = int64_t{1} << 20;
constexpr int64_t kWindowSize = int64_t{1} << 15;
// A stream longer than this is read and deflated in pieces of this size.
constexpr int64_t kPieceSize = kWholeLimit;

struct GameFile {
  std::string path;
  int64_t size = 0;
};

// One stream, or one block of a file cut into blocks.
struct Task {
  size_t file = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool block = false;
  bool last = true;
};

struct Totals {
  int64_t bytes = 0;
  int64_t deflated = 0;
  uint64_t crc_sum = 0;
};

absl::Status ErrnoError(absl::string_view call, const std::string& path) {
  return absl::InternalError(
      absl::StrCat(call, " ", path, ": ", std::strerror(errno)));
}

absl::Status ZlibError(absl::string_view call, int result) {
  return absl::InternalError(absl::StrCat("zlib ", call, " failed with ",
                                          result));
}

// Adds the regular files under `path`, or `path` itself when it is one.
absl::Status ListFiles(const std::string& path, std::vector<GameFile>* files) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return ErrnoError("lstat", path);
  if (S_ISREG(info.st_mode)) {
    files->push_back(GameFile{path, static_cast<int64_t>(info.st_size)});
    return absl::OkStatus();
  }
  if (!S_ISDIR(info.st_mode)) return absl::OkStatus();
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return ErrnoError("opendir", path);
  std::vector<std::string> children;
  errno = 0;
  while (const dirent* entry = readdir(folder)) {
    const absl::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      children.push_back(absl::StrCat(path, "/", name));
    }
  }
  const int read_errno = errno;
  closedir(folder);
  if (read_errno != 0) {
    errno = read_errno;
    return ErrnoError("readdir", path);
  }
  for (const std::string& child : children) {
    absl::Status status = ListFiles(child, files);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

// Every file as one stream with one thread; with more, the larger files in
// blocks, as build-bundle cuts them.
std::vector<Task> PlanTasks(const std::vector<GameFile>& files, int threads) {
  std::vector<Task> tasks;
  for (size_t i = 0; i < files.size(); ++i) {
    const int64_t size = files[i].size;
    if (threads == 1 || size <= kWholeLimit) {
      tasks.push_back(Task{i, 0, size, /*block=*/false, /*last=*/true});
      continue;
    }
    for (int64_t offset = 0; offset < size; offset += kBlockSize) {
      const int64_t length = std::min(kBlockSize, size - offset);
      tasks.push_back(Task{i, offset, length, /*block=*/true,
                           /*last=*/offset + length == size});
    }
  }
  return tasks;
}

// Reads exactly `length` bytes at `offset`.
absl::Status ReadExactly(int fd, const std::string& path, int64_t offset,
                         int64_t length, unsigned char* data) {
  for (int64_t done = 0; done < length;) {
    const ssize_t got = pread(fd, data + done, length - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoError("read", path);
    if (got == 0) return absl::DataLossError(path + " got shorter");
    done += got;
  }
  return absl::OkStatus();
}

// A thread's deflate stream and buffers, reused from task to task.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (initialised_) deflateEnd(&stream_);
  }

  absl::Status Run(const GameFile& file, const Task& task) {
    absl::Status status = Begin();
    if (!status.ok()) return status;
    const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", file.path);
    status = task.block ? DeflateBlock(fd, file.path, task)
                        : DeflateStream(fd, file.path, task.length);
    close(fd);
    return status;
  }

  const Totals& totals() const { return totals_; }

 private:
  absl::Status Begin() {
    if (initialised_) {
      const int result = deflateReset(&stream_);
      return result == Z_OK ? absl::OkStatus()
                            : ZlibError("deflateReset", result);
    }
    const int result = deflateInit2(&stream_, kLevel, Z_DEFLATED, kWindowBits,
                                    kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) return ZlibError("deflateInit2", result);
    initialised_ = true;
    // Room for the deflated form of the largest piece in one call.
    output_.resize(deflateBound(&stream_, kPieceSize) + 64);
    return absl::OkStatus();
  }

  // The file as one stream, read and deflated in pieces of at most
  // kPieceSize: a file that build-bundle deflates whole is one piece.
  absl::Status DeflateStream(int fd, const std::string& path, int64_t size) {
    uLong crc = crc32(0, nullptr, 0);
    int64_t left = size;
    do {
      const int64_t piece = std::min(left, kPieceSize);
      input_.resize(std::max<size_t>(input_.size(), piece));
      absl::Status status =
          ReadExactly(fd, path, size - left, piece, input_.data());
      if (!status.ok()) return status;
      left -= piece;
      crc = crc32(crc, input_.data(), static_cast<uInt>(piece));
      status = Deflate(input_.data(), piece, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (!status.ok()) return status;
    } while (left > 0);
    totals_.bytes += size;
    totals_.crc_sum += crc;
    return absl::OkStatus();
  }

  // A block of a file, primed with the bytes before it, read in the same
  // call.
  absl::Status DeflateBlock(int fd, const std::string& path,
                            const Task& task) {
    const int64_t window = std::min(task.offset, kWindowSize);
    input_.resize(std::max<size_t>(input_.size(), window + task.length));
    absl::Status status = ReadExactly(fd, path, task.offset - window,
                                      window + task.length, input_.data());
    if (!status.ok()) return status;
    const unsigned char* bytes = input_.data() + window;
    if (window > 0) {
      const int result = deflateSetDictionary(&stream_, input_.data(),
                                              static_cast<uInt>(window));
      if (result != Z_OK) return ZlibError("deflateSetDictionary", result);
    }
    totals_.bytes += task.length;
    totals_.crc_sum += crc32(crc32(0, nullptr, 0), bytes,
                             static_cast<uInt>(task.length));
    return Deflate(bytes, task.length, task.last ? Z_FINISH : Z_SYNC_FLUSH);
  }

  // Deflates `length` bytes and flushes with `flush`. Only the size of the
  // output counts, so each call overwrites the last one's.
  absl::Status Deflate(const unsigned char* data, int64_t length, int flush) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(length);
    while (true) {
      stream_.next_out = output_.data();
      stream_.avail_out = static_cast<uInt>(output_.size());
      const int result = deflate(&stream_, flush);
      totals_.deflated += output_.size() - stream_.avail_out;
      if (result == Z_STREAM_END) return absl::OkStatus();
      if (result != Z_OK && result != Z_BUF_ERROR) {
        return ZlibError("deflate", result);
      }
      if (stream_.avail_in == 0 && stream_.avail_out > 0 &&
          flush != Z_FINISH) {
        return absl::OkStatus();
      }
    }
  }

  z_stream stream_{};
  bool initialised_ = false;
  std::vector<unsigned char> input_;
  std::vector<unsigned char> output_;
  Totals totals_;
};

// The tasks, taken in order by the threads.
class Floor {
 public:
  Floor(const std::vector<GameFile>* files, std::vector<Task> tasks)
      : files_(files), tasks_(std::move(tasks)) {}

  static void* RunThread(void* floor) {
    static_cast<Floor*>(floor)->Work();
    return nullptr;
  }

  absl::Status status() const { return status_; }
  const Totals& totals() const { return totals_; }

 private:
  void Work() {
    Worker worker;
    absl::Status status;
    while (status.ok()) {
      const size_t i = next_.fetch_add(1);
      if (i >= tasks_.size()) break;
      status = worker.Run((*files_)[tasks_[i].file], tasks_[i]);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!status.ok()) {
      status_.Update(status);
      next_ = tasks_.size();
    }
    totals_.bytes += worker.totals().bytes;
    totals_.deflated += worker.totals().deflated;
    totals_.crc_sum += worker.totals().crc_sum;
  }

  const std::vector<GameFile>* files_;
  const std::vector<Task> tasks_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  absl::Status status_;
  Totals totals_;
};

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int UsableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) != 0) return 1;
  return std::max(1, CPU_COUNT(&cores));
}

// Runs `tasks` on `threads` threads: pthreads, so that a thread the system
// cannot start is an error code rather than an exception.
absl::StatusOr<Totals> RunThreads(const std::vector<GameFile>& files,
                                  std::vector<Task> tasks, int threads) {
  Floor floor(&files, std::move(tasks));
  std::vector<pthread_t> started;
  absl::Status status;
  for (int i = 0; i < threads; ++i) {
    pthread_t thread;
    const int result =
        pthread_create(&thread, nullptr, &Floor::RunThread, &floor);
    if (result != 0) {
      status = absl::ResourceExhaustedError(absl::StrCat(
          "could not start thread ", i + 1, ": ", std::strerror(result)));
      break;
    }
    started.push_back(thread);
  }
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  status.Update(floor.status());
  if (!status.ok()) return status;
  return floor.totals();
}

absl::Status Measure(const std::vector<std::string>& paths, int threads) {
  std::vector<GameFile> files;
  for (const std::string& path : paths) {
    absl::Status status = ListFiles(path, &files);
    if (!status.ok()) return status;
  }
  std::sort(files.begin(), files.end(),
            [](const GameFile& a, const GameFile& b) {
              return a.path < b.path;
            });
  std::vector<Task> tasks = PlanTasks(files, threads);
  const size_t task_count = tasks.size();

  const double cpu_start = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<Totals> totals = RunThreads(files, std::move(tasks), threads);
  const std::chrono::duration<double> wall =
      std::chrono::steady_clock::now() - start;
  const double cpu = CpuSeconds() - cpu_start;
  if (!totals.ok()) return totals.status();
  std::printf(
      "deflate_floor files=%zu tasks=%zu threads=%d bytes=%lld deflated=%lld "
      "crc_sum=%llu wall_seconds=%.6f cpu_seconds=%.6f\n",
      files.size(), task_count, threads,
      static_cast<long long>(totals->bytes),
      static_cast<long long>(totals->deflated),
      static_cast<unsigned long long>(totals->crc_sum), wall.count(), cpu);
  return absl::OkStatus();
}

int Main(int argc, char** argv) {
  int threads = UsableCores();
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    absl::string_view arg = argv[i];
    if (absl::ConsumePrefix(&arg, "--threads=")) {
      if (!absl::SimpleAtoi(arg, &threads) || threads < 1) {
        std::fprintf(stderr, "deflate_floor: bad --threads: %s\n", argv[i]);
        return 2;
      }
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: deflate_floor [--threads=N] PATH...\n");
    return 2;
  }
  const absl::Status status = Measure(paths, threads);
  if (!status.ok()) {
    std::fprintf(stderr, "deflate_floor: %s\n",
                 std::string(status.message()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace torv_kestrane_packaging

int main(int argc, char** argv) {
  return ::torv_kestrane_packaging::Main(argc, argv);
}
