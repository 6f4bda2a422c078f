#pragma once
/// The system calls of tarnwick's test runner program: its connection to the
/// server's channel, the binary it starts on the pipes the server made, and
/// its own end, the same as the binary's. Kept free of the server's
/// libraries, as the program is (see test_runner/runner_program.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

/// How a process ended, as the system reports it.
struct ProcessEnd {
  bool signalled = false;
  int value = 0;  // the exit code, or the signal

  bool success() const { return !signalled && value == 0; }
};

/// The server's answer and the descriptors that came with it, closed on
/// exec (only the copies made for the binary reach it) and with the reply.
struct ChannelReply {
  std::vector<std::string> fields;
  std::vector<int> fds;
  bool cut_short = false;  // the message or its descriptors did not fit

  ChannelReply() = default;
  ChannelReply(const ChannelReply&) = delete;
  ChannelReply& operator=(const ChannelReply&) = delete;
  ~ChannelReply() { close_descriptors(); }

  /// Whether it is `word` alone, with `fd_count` descriptors.
  bool is(std::string_view word, size_t fd_count) const {
    return !cut_short && fields.size() == 1 && fields[0] == word && fds.size() == fd_count;
  }
  void close_descriptors();
};

/// The runner's connection to the server's channel; closed with it.
class ChannelLink {
 public:
  /// Connects to `address` ("@" and an abstract name); on failure `error`
  /// is the system's error number.
  explicit ChannelLink(std::string_view address);
  ~ChannelLink() { close(); }
  ChannelLink(const ChannelLink&) = delete;
  ChannelLink& operator=(const ChannelLink&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// The error number of the failure to connect, send or receive.
  int error() const { return error_; }

  /// Sends one packet of `fields`; false when it did not go whole.
  bool send(const std::vector<std::string>& fields);
  /// Waits for the server's next packet; false when none came (the server
  /// closed the connection: ECONNRESET).
  bool receive(ChannelReply& reply);
  void close();

 private:
  int fd_ = -1;
  int error_ = 0;
};

/// Sets the variable to `value`, or removes it when there is none.
void put_variable(const std::string& name, const std::optional<std::string>& value);

/// Becomes the program `command` names (a bare name searched in PATH);
/// returns the system's error number when it could not.
int exec_program(std::vector<std::string>& command);

/// Starts `command` with the reply's two descriptors as its standard output
/// and error, then closes the reply's; returns its process id, or nothing
/// with `err` set. posix_spawn reports a failed exec itself and copies no
/// memory of ours.
std::optional<int> start_with_output(std::vector<std::string>& command, ChannelReply& pipes,
                                     int& err);

/// Waits for the child `pid` to end; nothing, with errno set, when it
/// cannot be waited for.
std::optional<ProcessEnd> wait_for_child(int pid);

/// Ends the process as `end` says: returns the exit code to end with, or
/// raises the same signal (without a core dump of its own) and returns
/// 128 plus the signal only when that did not end it.
int end_like(const ProcessEnd& end);

/// The working directory; empty when it cannot be told.
std::string current_dir();

/// What the file at `path` holds, when it is a regular file of the user's
/// own that no one else may read or write, as the server makes the plan's
/// file; nothing, with `err` set, when it cannot be opened, and nothing
/// with `err` 0 when it is not such a file.
std::optional<std::string> read_private_file(const char* path, int& err);

}  // namespace tarnwick::platform
