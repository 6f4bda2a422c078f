#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/private_file.h"
#include "platform/process.h"

namespace tarnwick::platform {
namespace {

/// TMPDIR when it names an absolute folder, else /tmp.
std::string temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string root = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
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
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFile::~PrivateFile() { remove(); }

void PrivateFile::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

Result<PrivateFile> PrivateFile::create(std::string_view name, std::string_view contents) {
  std::string pattern = temp_root() + "/tarnwick-XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under a name no one can guess.
  if (!::mkdtemp(dir.data())) return failed("cannot make a private folder in", temp_root(), errno);
  PrivateFile file(dir.data(), std::string(dir.data()) + "/" + std::string(name));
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

}  // namespace tarnwick::platform
