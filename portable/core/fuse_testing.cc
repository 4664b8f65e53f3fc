#include "portable/core/fuse_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fuse.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace file_testing {
namespace {

// The kernel delivers no request into a buffer smaller than
// FUSE_MIN_READ_BUFFER, or than a write of max_write bytes with its headers
// (the mirror takes no writes, but the kernel checks all the same).
constexpr size_t kRequestBufferSize = 64 * 1024;
constexpr uint32_t kMaxWrite = 4096;
static_assert(kRequestBufferSize >= FUSE_MIN_READ_BUFFER);
static_assert(kRequestBufferSize >=
              sizeof(fuse_in_header) + sizeof(fuse_write_in) + kMaxWrite);

// The kernel asks for at most its max_pages pages at once (32 where the
// file system does not ask for more); a larger request is answered in part.
constexpr uint32_t kMaxRead = 1 << 20;

// The inode number of listed entries when the mirror makes numbers up.
constexpr uint64_t kUnknownInode = 0xffffffff;

// How much a folder's size grows each time it is asked with
// folder_sizes_change.
constexpr uint64_t kFolderSizeStep = 4096;

// The bytes of a request after its header, taken field by field; a field
// that would run past the end is not taken.
class RequestBody {
 public:
  explicit RequestBody(absl::string_view bytes) : rest_(bytes) {}

  template <typename T>
  bool Take(T* field) {
    if (rest_.size() < sizeof(T)) return false;
    memcpy(field, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }

  // A name ended by a NUL byte.
  bool TakeName(std::string* name) {
    const size_t end = rest_.find('\0');
    if (end == absl::string_view::npos) return false;
    *name = std::string(rest_.substr(0, end));
    rest_.remove_prefix(end + 1);
    return true;
  }

 private:
  absl::string_view rest_;
};

// The answer to one request: an errno value, or the bytes of the reply.
struct Answer {
  int error = 0;
  std::string bytes;
};

Answer Failure(int error) { return {error, ""}; }

Answer Malformed() { return Failure(EINVAL); }

template <typename T>
Answer Success(const T& reply) {
  return {0, std::string(reinterpret_cast<const char*>(&reply), sizeof(T))};
}

// The first fields of fuse_init_in, all that kernels before 7.36 send.
struct InitRequest {
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
};

// A file of the backing folder, by its device and inode numbers.
using BackingKey = std::pair<dev_t, ino_t>;

BackingKey KeyOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// A backing file that nodes stand for, held by one descriptor that only
// names it (O_PATH) however many nodes stand for it: the descriptor keeps
// each node to its own file, wherever that file is moved, and while it is
// held no other file can take the file's inode number.
struct BackingFile {
  int fd;
  uint64_t nodes;
};

// A name in a folder of the mirror: the folder's node and the name.
using Entry = std::pair<uint64_t, std::string>;

// A file of the mirror as the kernel knows it.
struct Node {
  // Where the kernel found it: another file found there is another node.
  Entry entry;
  BackingKey backing;
  bool folder = false;
  // The lookups the kernel was answered with and has not yet forgotten.
  uint64_t lookups = 0;
};

struct FolderEntry {
  std::string name;
  uint8_t type;
  ino_t backing_inode;
};

struct ListedFolder {
  // Names the folder (O_PATH), so that it is listed as itself wherever it
  // is moved.
  int fd;
  // As the backing folder was when it was last read from its start.
  std::vector<FolderEntry> entries;
  bool listed = false;
};

// The file that `name` in the folder `folder_fd` stands for, named by a
// descriptor that opens nothing (O_PATH): with `follow_links`, what a
// symbolic link names where it names something, and otherwise the link
// itself. -1 with errno set where there is none.
int OpenEntry(int folder_fd, const std::string& name, bool follow_links) {
  if (follow_links) {
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    // Never into another mount, the mirror's own among them, where the
    // server would wait for its own answer.
    how.resolve = RESOLVE_NO_XDEV;
    const long fd =
        syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
  }
  return openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// `*entry`, a symbolic link in the folder `folder_fd`, as what it names.
void ListAsFollowed(int folder_fd, FolderEntry* entry) {
  const int fd = OpenEntry(folder_fd, entry->name, /*follow_links=*/true);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) == 0) {
    entry->type = IFTODT(info.st_mode);
    entry->backing_inode = info.st_ino;
  }
  close(fd);
}

// The entries of the folder that `folder_fd` names, into `*entries`, with
// `follow_links` each symbolic link as what it names: 0, or errno's value.
int ListFolder(int folder_fd, bool follow_links,
               std::vector<FolderEntry>* entries) {
  const int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  entries->clear();
  while (const dirent* entry = readdir(folder)) {
    FolderEntry listed = {entry->d_name, entry->d_type, entry->d_ino};
    if (follow_links && listed.type == DT_LNK) {
      ListAsFollowed(dirfd(folder), &listed);
    }
    entries->push_back(std::move(listed));
  }
  closedir(folder);
  return 0;
}

// Answers the kernel's requests for one mirror. Touches nothing of the
// mount itself, only the backing files, so that no answer waits for
// another.
class MirrorServer {
 public:
  // Takes `root_fd`, which names the backing folder, found as `root`.
  MirrorServer(int device_fd, int root_fd, const struct stat& root,
               const FuseMirrorOptions& options)
      : device_fd_(device_fd), options_(options) {
    nodes_[FUSE_ROOT_ID] = Node{{0, ""}, KeyOf(root), true, 1};
    HoldBacking(KeyOf(root), root_fd);
  }
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;
  ~MirrorServer() {
    for (const auto& [handle, fd] : open_files_) close(fd);
    for (const auto& [handle, folder] : open_folders_) close(folder.fd);
    for (const auto& [key, file] : backing_files_) close(file.fd);
  }

  // Answers requests until `stop_fd` becomes readable or the connection
  // ends.
  void Serve(int stop_fd) {
    std::vector<char> buffer(kRequestBufferSize);
    pollfd waiting[] = {{device_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
      if (poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The kernel reports an ended connection as an error.
      if (waiting[1].revents != 0 ||
          (waiting[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return;
      }
      const ssize_t length = read(device_fd_, buffer.data(), buffer.size());
      if (length >= 0) {
        Handle(absl::string_view(buffer.data(), length));
      } else if (errno != EINTR && errno != EAGAIN && errno != ENOENT) {
        // ENOENT: the request was interrupted before it was read.
        return;
      }
    }
  }

 private:
  void Handle(absl::string_view request) {
    RequestBody body(request);
    fuse_in_header header;
    if (!body.Take(&header) || header.len != request.size()) return;
    switch (header.opcode) {
      case FUSE_FORGET: {
        fuse_forget_in forget;
        if (body.Take(&forget)) Forget(header.nodeid, forget.nlookup);
        return;
      }
      case FUSE_BATCH_FORGET:
        ForgetBatch(body);
        return;
      case FUSE_INTERRUPT:
        // Every request is answered as soon as it is read: none is left to
        // interrupt.
        return;
      default:
        Send(header.unique, AnswerTo(header, body));
    }
  }

  Answer AnswerTo(const fuse_in_header& header, RequestBody body) {
    switch (header.opcode) {
      case FUSE_INIT:
        return Init(body);
      case FUSE_DESTROY:
        return {};
      case FUSE_STATFS:
        return StatFs();
      case FUSE_READ:
        return Read(body);
      case FUSE_RELEASE:
        return Release(body);
      case FUSE_READDIR:
        return ReadFolder(body);
      case FUSE_RELEASEDIR:
        return ReleaseFolder(body);
      default:
        break;
    }
    const auto node = nodes_.find(header.nodeid);
    if (node == nodes_.end()) return Failure(ESTALE);
    switch (header.opcode) {
      case FUSE_LOOKUP:
        return Lookup(node->first, node->second, body);
      case FUSE_GETATTR:
        return GetAttr(node->first, node->second, body);
      case FUSE_OPEN:
        return Open(node->second, body);
      case FUSE_OPENDIR:
        return OpenFolder(node->second);
      case FUSE_READLINK:
        return ReadLink(node->second);
      case FUSE_ACCESS:
        return Access(node->second, body);
      case FUSE_RENAME:
      case FUSE_RENAME2:
        return Rename(node->first, node->second, header.opcode, body);
      case FUSE_SETATTR:
      case FUSE_MKNOD:
      case FUSE_MKDIR:
      case FUSE_SYMLINK:
      case FUSE_LINK:
      case FUSE_UNLINK:
      case FUSE_RMDIR:
      case FUSE_CREATE:
      case FUSE_TMPFILE:
      case FUSE_WRITE:
      case FUSE_FALLOCATE:
      case FUSE_COPY_FILE_RANGE:
      case FUSE_SETXATTR:
      case FUSE_REMOVEXATTR:
        // Only renames change the backing folder.
        return Failure(EROFS);
      default:
        // The kernel then does without, or falls back: FUSE_STATX to
        // FUSE_GETATTR, for one. Without FUSE_FLUSH too (see Open), for
        // kernels that ignore FOPEN_NOFLUSH.
        return Failure(ENOSYS);
    }
  }

  void Send(uint64_t unique, const Answer& answer) {
    const size_t body_size = answer.error == 0 ? answer.bytes.size() : 0;
    fuse_out_header header = {};
    header.len = static_cast<uint32_t>(sizeof(header) + body_size);
    header.error = -answer.error;
    header.unique = unique;
    iovec parts[] = {
        {&header, sizeof(header)},
        {const_cast<char*>(answer.bytes.data()), body_size},
    };
    // A reply that cannot be written is to a request that was interrupted
    // or to a connection that ended: nobody waits for it.
    [[maybe_unused]] const ssize_t written = writev(device_fd_, parts, 2);
  }

  // Asks for no optional feature: in particular the kernel then never reads
  // folders with their entries' attributes (READDIRPLUS), which would skip
  // the lookups that make numbers up.
  Answer Init(RequestBody body) {
    InitRequest request;
    if (!body.Take(&request)) return Malformed();
    fuse_init_out reply = {};
    reply.major = FUSE_KERNEL_VERSION;
    reply.minor = FUSE_KERNEL_MINOR_VERSION;
    reply.max_readahead = request.max_readahead;
    reply.max_write = kMaxWrite;
    reply.time_gran = 1;
    return Success(reply);
  }

  Answer Lookup(uint64_t parent, const Node& parent_node, RequestBody body) {
    std::string name;
    if (!body.TakeName(&name) || !IsEntryName(name)) return Malformed();
    const int fd =
        OpenEntry(BackingFd(parent_node), name, options_.follow_links);
    if (fd < 0) return Failure(errno);
    struct stat info;
    if (fstat(fd, &info) != 0) {
      const int error = errno;
      close(fd);
      return Failure(error);
    }
    fuse_entry_out reply = {};
    reply.nodeid = NodeFor({parent, name}, fd, info);
    reply.attr = AttrOf(reply.nodeid, info);
    return Success(reply);
  }

  static bool IsEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
  }

  // The node that answers a lookup of `entry`, found as `info` and opened
  // as `fd`, which it takes; counted as looked up once more.
  uint64_t NodeFor(const Entry& entry, int fd, const struct stat& info) {
    const auto known = node_of_entry_.find(entry);
    if (options_.numbering != FuseNumbering::kEachLookup &&
        known != node_of_entry_.end()) {
      Node& node = nodes_.at(known->second);
      if (node.backing == KeyOf(info)) {
        close(fd);
        ++node.lookups;
        return known->second;
      }
    }
    const uint64_t id = next_node_++;
    nodes_[id] = Node{entry, KeyOf(info), S_ISDIR(info.st_mode), 1};
    HoldBacking(KeyOf(info), fd);
    Index(id, entry);
    return id;
  }

  // Takes `fd`, which names the backing file `key`, for one more node.
  void HoldBacking(const BackingKey& key, int fd) {
    const auto [file, added] =
        backing_files_.try_emplace(key, BackingFile{fd, 0});
    if (!added) close(fd);
    ++file->second.nodes;
  }

  void ReleaseBacking(const BackingKey& key) {
    const auto file = backing_files_.find(key);
    if (--file->second.nodes > 0) return;
    close(file->second.fd);
    backing_files_.erase(file);
  }

  int BackingFd(const Node& node) const {
    return backing_files_.at(node.backing).fd;
  }

  void Forget(uint64_t id, uint64_t lookups) {
    const auto node = nodes_.find(id);
    // The kernel never forgets the root while mounted.
    if (node == nodes_.end() || id == FUSE_ROOT_ID) return;
    node->second.lookups -= std::min(lookups, node->second.lookups);
    if (node->second.lookups > 0) return;
    const auto indexed = node_of_entry_.find(node->second.entry);
    if (indexed != node_of_entry_.end() && indexed->second == id) {
      node_of_entry_.erase(indexed);
    }
    ReleaseBacking(node->second.backing);
    nodes_.erase(node);
  }

  void ForgetBatch(RequestBody body) {
    fuse_batch_forget_in batch;
    if (!body.Take(&batch)) return;
    fuse_forget_one forget;
    for (uint32_t i = 0; i < batch.count && body.Take(&forget); ++i) {
      Forget(forget.nodeid, forget.nlookup);
    }
  }

  // As renameat2(2) in the backing folder, with no flag or with
  // RENAME_NOREPLACE or RENAME_EXCHANGE. The kernel then knows the file it
  // knew under the old name under the new one (and with RENAME_EXCHANGE,
  // the other way round too); so does the mirror, as the FUSE library does,
  // so that a lookup of the new name gives the node the kernel keeps.
  Answer Rename(uint64_t parent, const Node& parent_node, uint32_t opcode,
                RequestBody body) {
    // FUSE_RENAME sends only the first field, the new folder.
    fuse_rename2_in request = {};
    const bool taken = opcode == FUSE_RENAME2 ? body.Take(&request)
                                              : body.Take(&request.newdir);
    std::string name;
    std::string new_name;
    if (!taken || !body.TakeName(&name) || !body.TakeName(&new_name) ||
        !IsEntryName(name) || !IsEntryName(new_name)) {
      return Malformed();
    }
    if ((request.flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0) {
      return Failure(EINVAL);
    }
    const auto new_parent = nodes_.find(request.newdir);
    if (new_parent == nodes_.end()) return Failure(ESTALE);
    if (renameat2(BackingFd(parent_node), name.c_str(),
                  BackingFd(new_parent->second), new_name.c_str(),
                  request.flags) != 0) {
      return Failure(errno);
    }
    MoveEntry({parent, name}, {request.newdir, new_name},
              (request.flags & RENAME_EXCHANGE) != 0);
    return {};
  }

  void MoveEntry(const Entry& from, const Entry& to, bool exchange) {
    const uint64_t moved = Unindex(from);
    const uint64_t replaced = Unindex(to);
    if (moved != 0) Index(moved, to);
    if (replaced == 0) return;
    if (exchange) {
      Index(replaced, from);
    } else {
      // Found nowhere any more.
      nodes_.at(replaced).entry = Entry();
    }
  }

  // The node indexed at `entry`, taken out of the index; 0 if none.
  uint64_t Unindex(const Entry& entry) {
    const auto indexed = node_of_entry_.find(entry);
    if (indexed == node_of_entry_.end()) return 0;
    const uint64_t id = indexed->second;
    node_of_entry_.erase(indexed);
    return id;
  }

  void Index(uint64_t id, const Entry& entry) {
    nodes_.at(id).entry = entry;
    node_of_entry_[entry] = id;
  }

  // With every timeout 0, so that the kernel asks again at each use.
  fuse_attr AttrOf(uint64_t id, const struct stat& info) {
    fuse_attr attr = {};
    if (!options_.zero_inodes) {
      attr.ino =
          options_.numbering == FuseNumbering::kBacking ? info.st_ino : id;
    }
    attr.size = static_cast<uint64_t>(info.st_size);
    if (options_.folder_sizes_change && S_ISDIR(info.st_mode)) {
      attr.size += kFolderSizeStep * ++folder_size_asks_;
    }
    attr.blocks = static_cast<uint64_t>(info.st_blocks);
    attr.atime = static_cast<uint64_t>(info.st_atim.tv_sec);
    attr.mtime = static_cast<uint64_t>(info.st_mtim.tv_sec);
    attr.ctime = static_cast<uint64_t>(info.st_ctim.tv_sec);
    if (options_.whole_second_times) {
      attr.ctime = attr.mtime;
    } else {
      attr.atimensec = static_cast<uint32_t>(info.st_atim.tv_nsec);
      attr.mtimensec = static_cast<uint32_t>(info.st_mtim.tv_nsec);
      attr.ctimensec = static_cast<uint32_t>(info.st_ctim.tv_nsec);
    }
    attr.mode = info.st_mode;
    attr.nlink = LinksOf(info);
    attr.uid = info.st_uid;
    attr.gid = info.st_gid;
    attr.blksize = static_cast<uint32_t>(info.st_blksize);
    return attr;
  }

  uint32_t LinksOf(const struct stat& info) const {
    if (options_.zero_links) return 0;
    if (options_.folder_links_held && S_ISDIR(info.st_mode)) {
      return 2 + RememberedSubFolders(KeyOf(info));
    }
    return static_cast<uint32_t>(info.st_nlink);
  }

  // The folders that the kernel remembers in the backing folder `folder`,
  // under any node that stands for it, each counted once.
  uint32_t RememberedSubFolders(const BackingKey& folder) const {
    std::set<BackingKey> found;
    for (const auto& [id, node] : nodes_) {
      const auto parent = nodes_.find(node.entry.first);
      if (node.folder && parent != nodes_.end() &&
          parent->second.backing == folder) {
        found.insert(node.backing);
      }
    }
    return static_cast<uint32_t>(found.size());
  }

  // An open file is asked through its descriptor, so that it answers as
  // itself however the kernel found it.
  Answer GetAttr(uint64_t id, const Node& node, RequestBody body) {
    fuse_getattr_in request;
    if (!body.Take(&request)) return Malformed();
    const auto file = open_files_.find(request.fh);
    const bool by_descriptor = (request.getattr_flags & FUSE_GETATTR_FH) != 0 &&
                               file != open_files_.end();
    struct stat info;
    if (fstat(by_descriptor ? file->second : BackingFd(node), &info) != 0) {
      return Failure(errno);
    }
    fuse_attr_out reply = {};
    reply.attr = AttrOf(id, info);
    return Success(reply);
  }

  // Asks the kernel not to flush files on close: a process that ends with a
  // file of the mirror open, on purpose or through a failed assertion, would
  // otherwise wait forever, unkillable, for the answer to its flush, as its
  // server thread ends first.
  Answer Open(const Node& node, RequestBody body) {
    fuse_open_in request;
    if (!body.Take(&request)) return Malformed();
    if ((request.flags & O_ACCMODE) != O_RDONLY) return Failure(EROFS);
    // Reopened through the descriptor that names it, as no path is sure to
    // lead to it. The kernel opens no symbolic link: it reads the link and
    // looks up what it names.
    const int fd = open(absl::StrCat("/proc/self/fd/", BackingFd(node)).c_str(),
                        O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure(errno);
    fuse_open_out reply = {};
    reply.fh = next_handle_++;
    reply.open_flags = FOPEN_NOFLUSH;
    open_files_[reply.fh] = fd;
    return Success(reply);
  }

  Answer Read(RequestBody body) {
    fuse_read_in request;
    if (!body.Take(&request)) return Malformed();
    const auto file = open_files_.find(request.fh);
    if (file == open_files_.end()) return Failure(EBADF);
    if (request.offset > static_cast<uint64_t>(INT64_MAX)) return Malformed();
    std::string bytes(std::min(request.size, kMaxRead), '\0');
    const ssize_t length = pread(file->second, bytes.data(), bytes.size(),
                                 static_cast<off_t>(request.offset));
    if (length < 0) return Failure(errno);
    bytes.resize(static_cast<size_t>(length));
    return {0, std::move(bytes)};
  }

  Answer Release(RequestBody body) {
    fuse_release_in request;
    if (!body.Take(&request)) return Malformed();
    const auto file = open_files_.find(request.fh);
    if (file == open_files_.end()) return Failure(EBADF);
    close(file->second);
    open_files_.erase(file);
    return {};
  }

  // Reads nothing yet: the folder is listed when read from its start.
  Answer OpenFolder(const Node& node) {
    const int fd =
        openat(BackingFd(node), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failure(errno);
    fuse_open_out reply = {};
    reply.fh = next_handle_++;
    open_folders_[reply.fh] = {fd, {}, false};
    return Success(reply);
  }

  // Entries from the offset that the kernel asks for, each with the offset
  // of the next.
  Answer ReadFolder(RequestBody body) {
    fuse_read_in request;
    if (!body.Take(&request)) return Malformed();
    const auto open = open_folders_.find(request.fh);
    if (open == open_folders_.end()) return Failure(EBADF);
    ListedFolder& folder = open->second;
    if (request.offset == 0 || !folder.listed) {
      const int error =
          ListFolder(folder.fd, options_.follow_links, &folder.entries);
      if (error != 0) return Failure(error);
      folder.listed = true;
    }
    std::string bytes;
    for (uint64_t i = request.offset; i < folder.entries.size(); ++i) {
      const FolderEntry& entry = folder.entries[i];
      const size_t size =
          FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + entry.name.size());
      if (bytes.size() + size > request.size) break;
      fuse_dirent dirent = {};
      dirent.ino = ListedInode(entry);
      dirent.off = i + 1;
      dirent.namelen = static_cast<uint32_t>(entry.name.size());
      dirent.type = entry.type;
      const size_t at = bytes.size();
      bytes.resize(at + size, '\0');
      memcpy(&bytes[at], &dirent, FUSE_NAME_OFFSET);
      memcpy(&bytes[at + FUSE_NAME_OFFSET], entry.name.data(),
             entry.name.size());
    }
    return {0, std::move(bytes)};
  }

  // Never 0, which readdir(3) takes for a deleted entry and skips.
  uint64_t ListedInode(const FolderEntry& entry) const {
    return options_.numbering == FuseNumbering::kBacking &&
                   !options_.zero_inodes
               ? entry.backing_inode
               : kUnknownInode;
  }

  Answer ReleaseFolder(RequestBody body) {
    fuse_release_in request;
    if (!body.Take(&request)) return Malformed();
    const auto folder = open_folders_.find(request.fh);
    if (folder == open_folders_.end()) return Failure(EBADF);
    close(folder->second.fd);
    open_folders_.erase(folder);
    return {};
  }

  Answer ReadLink(const Node& node) {
    char target[PATH_MAX];
    const ssize_t length =
        readlinkat(BackingFd(node), "", target, sizeof(target));
    if (length < 0) return Failure(errno);
    return {0, std::string(target, static_cast<size_t>(length))};
  }

  Answer StatFs() {
    struct statvfs info;
    if (fstatvfs(BackingFd(nodes_.at(FUSE_ROOT_ID)), &info) != 0) {
      return Failure(errno);
    }
    fuse_statfs_out reply = {};
    reply.st.blocks = info.f_blocks;
    reply.st.bfree = info.f_bfree;
    reply.st.bavail = info.f_bavail;
    reply.st.files = info.f_files;
    reply.st.ffree = info.f_ffree;
    reply.st.bsize = static_cast<uint32_t>(info.f_bsize);
    reply.st.namelen = static_cast<uint32_t>(info.f_namemax);
    reply.st.frsize = static_cast<uint32_t>(info.f_frsize);
    return Success(reply);
  }

  // The kernel checks permissions itself (default_permissions), and asks
  // this only where it does not.
  Answer Access(const Node& node, RequestBody body) {
    fuse_access_in request;
    if (!body.Take(&request)) return Malformed();
    if ((request.mask & W_OK) != 0) return Failure(EROFS);
    struct stat info;
    return fstat(BackingFd(node), &info) == 0 ? Answer() : Failure(errno);
  }

  const int device_fd_;
  const FuseMirrorOptions options_;
  std::unordered_map<uint64_t, Node> nodes_;
  // The node that each entry was last looked up as, while the kernel
  // remembers it: the one that a lookup there gives again unless each
  // lookup makes a new node.
  std::map<Entry, uint64_t> node_of_entry_;
  std::map<BackingKey, BackingFile> backing_files_;
  // Node ids, and so the numbers made up, are never used twice.
  uint64_t next_node_ = FUSE_ROOT_ID + 1;
  std::unordered_map<uint64_t, int> open_files_;
  std::unordered_map<uint64_t, ListedFolder> open_folders_;
  uint64_t next_handle_ = 1;
  uint64_t folder_size_asks_ = 0;
};

// `status`, once each of `fds` that is open is closed.
absl::Status ClosingAll(absl::Status status, std::initializer_list<int> fds) {
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return status;
}

}  // namespace

absl::StatusOr<std::unique_ptr<FuseMirror>> FuseMirror::Mount(
    const std::string& backing, const std::string& mount_point,
    const FuseMirrorOptions& options) {
  const int root_fd = open(backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat root;
  if (root_fd < 0 || fstat(root_fd, &root) != 0) {
    return ClosingAll(absl::InvalidArgumentError(
                          absl::StrCat("no folder to mirror at ", backing)),
                      {root_fd});
  }
  const int device_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (device_fd < 0) {
    return ClosingAll(absl::ErrnoToStatus(errno, "open /dev/fuse"), {root_fd});
  }
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    return ClosingAll(absl::ErrnoToStatus(errno, "eventfd"),
                      {root_fd, device_fd});
  }
  const std::string data =
      absl::StrCat("fd=", device_fd, ",rootmode=40000,user_id=", getuid(),
                   ",group_id=", getgid(), ",allow_other,default_permissions");
  const std::string type =
      options.subtype.empty() ? "fuse" : absl::StrCat("fuse.", options.subtype);
  // Not read-only, for renames: the server refuses every other change.
  if (mount("mirror", mount_point.c_str(), type.c_str(), MS_NOSUID | MS_NODEV,
            data.c_str()) != 0) {
    return ClosingAll(
        absl::ErrnoToStatus(errno, absl::StrCat("mount at ", mount_point)),
        {root_fd, device_fd, stop_fd});
  }
  std::unique_ptr<FuseMirror> mirror(
      new FuseMirror(mount_point, device_fd, stop_fd));
  mirror->server_ = std::thread([device_fd, stop_fd, root_fd, root, options] {
    // The process's signals are for its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    MirrorServer(device_fd, root_fd, root, options).Serve(stop_fd);
  });
  // Waits for the protocol to be agreed, as any use of the mount does.
  struct stat info;
  if (stat(mount_point.c_str(), &info) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("stat ", mount_point));
  }
  return mirror;
}

FuseMirror::FuseMirror(std::string mount_point, int device_fd, int stop_fd)
    : mount_point_(std::move(mount_point)),
      device_fd_(device_fd),
      stop_fd_(stop_fd) {}

FuseMirror::~FuseMirror() {
  umount2(mount_point_.c_str(), MNT_DETACH);
  // The server waits in poll() for the device or for stop_fd_: closing the
  // device here would not wake a read() blocked on it, and while a file of
  // the detached mirror stays open the kernel keeps the connection and has
  // nothing to send.
  eventfd_write(stop_fd_, 1);
  if (server_.joinable()) server_.join();
  // Closing the last descriptor of the device ends the connection: what
  // still uses the detached mirror fails instead of waiting for a server
  // that is gone.
  close(device_fd_);
  close(stop_fd_);
}

}  // namespace file_testing
}  // namespace torv_kestrane_packaging
