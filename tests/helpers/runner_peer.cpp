// A peer on tarnwick's runner channel that is not its test runner, for the
// tests of what the server takes from one. Arguments, in order:
//   ADDRESS      "@name", or "find=DIR": the address in the runner variable
//                of another process of ours that works in DIR (cargo of a
//                run, as any process of the user can read it in /proc),
//                waited for up to 120 s
//   done=FILE    optional: FILE is created at the end, whatever happened
// then one message per argument, its fields separated by ",", or
//   out=TEXT     TEXT (with \n for a line feed) written to the first
//                descriptor of the last reply
// After a message that starts with "hello" the reply is read and printed as
// "reply FIELD... fds N", or "reply none" when the server closed instead.
// A message the server no longer takes prints "unsent".
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_io.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The channel's address in the runner variable of a process working in `dir`.
std::string address_of_process_in(const std::string& dir) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return "";
  std::string found;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == std::to_string(::getpid()))
      continue;
    char cwd[4096];
    ssize_t n = ::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0 || std::string(cwd, static_cast<size_t>(n)) != dir) continue;
    std::string environ = read_all("/proc/" + pid + "/environ");
    for (size_t at = 0; at < environ.size() && found.empty();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      std::string entry_text = environ.substr(at, end - at);
      at = end + 1;
      if (!entry_text.starts_with("CARGO_TARGET_")) continue;
      std::istringstream words(entry_text.substr(entry_text.find('=') + 1));
      for (std::string word; words >> word;)
        if (word.starts_with("@tarnwick")) found = word;
    }
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

int connect_to(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.size() > sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return -1;
  return fd;
}

/// Reads a reply, prints it and keeps its descriptors in `fds`.
void read_reply(int fd, std::vector<int>& fds) {
  char buffer[4096];
  iovec io{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(fd, &message, 0);
  if (got <= 0) {
    std::printf("reply none\n");
    return;
  }
  for (int held : fds) ::close(held);
  fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.push_back(received);
    }
  }
  std::string text = "reply";
  for (size_t at = 0; at < static_cast<size_t>(got);) {
    std::string field(buffer + at);
    text += " " + field;
    at += field.size() + 1;
  }
  std::printf("%s fds %zu\n", text.c_str(), fds.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string address = argv[1];
  if (address.starts_with("find=")) {
    std::string dir = address.substr(5);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (address = address_of_process_in(dir);
         address.empty() && std::chrono::steady_clock::now() < deadline;
         address = address_of_process_in(dir))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int at = 2;
  std::string done;
  if (at < argc && std::string(argv[at]).starts_with("done=")) done = argv[at++] + 5;
  int fd = address.empty() ? -1 : connect_to(address);
  std::printf(fd < 0 ? "unconnected\n" : "connected\n");
  std::vector<int> fds;
  for (; fd >= 0 && at < argc; ++at) {
    std::string arg = argv[at];
    if (arg.starts_with("out=")) {
      std::string text = arg.substr(4);
      for (size_t nl = text.find("\\n"); nl != std::string::npos; nl = text.find("\\n", nl + 1))
        text.replace(nl, 2, "\n");
      if (!fds.empty()) helper_io::write_all(fds[0], text);
      continue;
    }
    std::string message = arg;
    for (char& c : message)
      if (c == ',') c = '\0';
    message.push_back('\0');
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
      std::printf("unsent\n");
      continue;
    }
    if (arg.starts_with("hello")) read_reply(fd, fds);
  }
  std::fflush(stdout);
  for (int held : fds) ::close(held);
  if (fd >= 0) ::close(fd);
  if (!done.empty()) helper_io::append_line(done, "done");
  return 0;
}
