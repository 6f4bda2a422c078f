#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/private_file.h"
#include "platform/process.h"

namespace tarnwick::platform {
namespace {

constexpr std::string_view kFolderPrefix = "tarnwick-private-";

/// The paths of the files not yet removed, for the way out of the process.
/// A signal handler reads them, so they sit in fixed slots of C strings
/// that whoever takes one out owns; the way out takes them and never frees
/// them, as the process is ending.
constexpr int kSlots = 16;
std::atomic<char*> g_files[kSlots];
static_assert(std::atomic<char*>::is_always_lock_free);

/// Puts a copy of `path` in a free slot; -1 when none is free (the next
/// start then removes what an abrupt end leaves).
int hold_for_exit(const std::string& path) {
  char* copy = new (std::nothrow) char[path.size() + 1];
  if (!copy) return -1;
  std::memcpy(copy, path.c_str(), path.size() + 1);
  for (int slot = 0; slot < kSlots; ++slot) {
    char* expected = nullptr;
    if (g_files[slot].compare_exchange_strong(expected, copy)) return slot;
  }
  delete[] copy;
  return -1;
}

/// Takes the path out of its slot, unless the way out took it first.
void release_for_exit(int slot) {
  if (slot >= 0) delete[] g_files[slot].exchange(nullptr);
}

/// TMPDIR when it names an absolute folder, else /tmp.
std::string temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string root = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
}

/// The pid namespace this process sees; nothing without /proc.
std::optional<unsigned long long> own_pid_namespace() {
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
  return static_cast<unsigned long long>(ns.st_ino);
}

/// "NAMESPACE-PID-START-": names this process among all that have run
/// since the system started, whatever pid namespace sees the folder; empty
/// when /proc cannot tell.
std::string owner_mark() {
  std::optional<unsigned long long> ns = own_pid_namespace();
  std::optional<unsigned long long> started = process_start_time(::getpid());
  if (!ns || !started) return "";
  return std::to_string(*ns) + "-" + std::to_string(::getpid()) + "-" + std::to_string(*started) +
         "-";
}

/// The three numbers of an owner's mark at the start of `text`.
std::optional<std::vector<unsigned long long>> read_mark(std::string_view text) {
  std::vector<unsigned long long> numbers;
  while (numbers.size() < 3) {
    size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 20) return std::nullopt;
    unsigned long long value = 0;
    for (char c : text.substr(0, dash)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    numbers.push_back(value);
    text.remove_prefix(dash + 1);
  }
  return numbers;
}

/// Removes the folder `name` under `root` and the files in it, when it is
/// the user's own and private, as `create` makes it.
void remove_folder(int root, const char* name) {
  int dir = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat status {};
  if (::fstat(dir, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    ::close(dir);
    return;
  }
  DIR* entries = ::fdopendir(dir);
  if (!entries) {
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(entries))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  for (const std::string& file : names) ::unlinkat(dir, file.c_str(), 0);
  ::closedir(entries);
  ::unlinkat(root, name, AT_REMOVEDIR);
}

Error failed(std::string_view what, const std::string& path, int err) {
  return make_error(std::string(what) + " " + path + ": " + io_error_from_errno(err).text);
}

/// Writes all of `bytes` to `fd`, or returns the errno that stopped it.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    if (wrote == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return 0;
}

}  // namespace

PrivateFile::PrivateFile(std::string dir, std::string path)
    : dir_(std::move(dir)), path_(std::move(path)) {}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      path_(std::exchange(other.path_, {})),
      slot_(std::exchange(other.slot_, -1)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

PrivateFile::~PrivateFile() { remove(); }

void PrivateFile::remove() {
  release_for_exit(std::exchange(slot_, -1));
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

Result<PrivateFile> PrivateFile::create(std::string_view name, std::string_view contents) {
  std::string pattern = temp_root() + "/" + std::string(kFolderPrefix) + owner_mark() + "XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under a name no one can guess.
  if (!::mkdtemp(dir.data())) return failed("cannot make a private folder in", temp_root(), errno);
  PrivateFile file(dir.data(), std::string(dir.data()) + "/" + std::string(name));
  file.slot_ = hold_for_exit(file.path_);
  int fd = ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    std::string path = std::exchange(file.path_, {});  // not ours: never created
    return failed("cannot create", path, err);
  }
  int err = write_all(fd, contents);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed("cannot write", file.path(), err);
  return file;
}

void remove_private_files_now() {
  for (auto& slot : g_files) {
    char* path = slot.exchange(nullptr);
    if (!path) continue;
    ::unlink(path);
    char* slash = nullptr;
    for (char* c = path; *c; ++c)
      if (*c == '/') slash = c;
    if (!slash || slash == path) continue;
    *slash = '\0';
    ::rmdir(path);
  }
}

void remove_private_files_of_ended_processes() {
  std::optional<unsigned long long> own_ns = own_pid_namespace();
  if (!own_ns) return;
  int root = ::open(temp_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  int copy = ::dup(root);
  DIR* entries = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!entries && copy >= 0) ::close(copy);
  std::vector<std::string> ended;
  while (entries) {
    dirent* entry = ::readdir(entries);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (!name.starts_with(kFolderPrefix)) continue;
    // Another pid namespace's process ids say nothing here.
    std::optional<std::vector<unsigned long long>> mark =
        read_mark(name.substr(kFolderPrefix.size()));
    if (!mark || (*mark)[0] != *own_ns || (*mark)[1] > INT32_MAX) continue;
    if (process_start_time(static_cast<int>((*mark)[1])) != (*mark)[2]) ended.emplace_back(name);
  }
  if (entries) ::closedir(entries);
  for (const std::string& name : ended) remove_folder(root, name.c_str());
  ::close(root);
}

}  // namespace tarnwick::platform
