#pragma once
/// A file only the user can read, for handing a child more than its
/// environment can hold: created afresh in a folder of its own that only
/// the user can enter, and removed with that folder when dropped, when the
/// process ends by `exit_process` or a terminating signal, or, after any
/// other end, by the next server's start.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::platform {

class PrivateFile {
 public:
  /// Writes `contents` to a new file named `name` (mode 0600) in a new
  /// folder (mode 0700) under TMPDIR, else /tmp, whose name tells which
  /// process made it. Every write is checked: a full disk or a file-size
  /// limit is an error, never a short file, and leaves nothing behind.
  static Result<PrivateFile> create(std::string_view name, std::string_view contents);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  /// Removes the file and its folder.
  ~PrivateFile();

  const std::string& path() const { return path_; }

 private:
  PrivateFile(std::string dir, std::string path);
  void remove();

  std::string dir_;
  std::string path_;
  int slot_ = -1;  // where the way out of the process finds it, if anywhere
};

/// Removes every private file of this process and its folder, now: on the
/// way out of the process. Safe in a signal handler.
void remove_private_files_now();

/// Removes the private folders under TMPDIR (else /tmp) that processes
/// which have ended left behind (a server killed by SIGKILL); those of
/// processes that still run, and any this cannot tell, stay.
void remove_private_files_of_ended_processes();

}  // namespace tarnwick::platform
