// A file only the user can read, for a child's plan.
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "../common/temp_crate.h"

namespace tarnwick::platform {
namespace {

using testing::TempDir;

// A write the system cuts short (here by the file-size limit, as a full disk
// would) is an error naming the cause, and leaves nothing behind.
TEST(PrivateFile, AShortWriteIsAnErrorAndLeavesNothing) {
  TempDir tmp("tarnwick-private");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    Result<PrivateFile> made = PrivateFile::create("plan", std::string(100000, 'x'));
    bool named = !made.ok() && error_text(made.error()).find("File too large") != std::string::npos;
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tarnwick::platform

namespace tarnwick::platform {
namespace {

// The next start removes the folder a process left when it ended without
// running its destructors; a running process's folder, one whose name
// another pid namespace made, and one of an older form stay.
TEST(PrivateFile, OnlyWhatEndedProcessesLeftIsRemoved) {
  TempDir tmp("tarnwick-sweep");
  ASSERT_EQ(::setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  int path_pipe[2];
  ASSERT_EQ(::pipe(path_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<PrivateFile> left = PrivateFile::create("plan", "x");
    std::string path = left ? left->path() : "";
    ::_exit(::write(path_pipe[1], path.data(), path.size()) > 0 ? 0 : 1);
  }
  char buffer[4096] = {};
  ssize_t got = ::read(path_pipe[0], buffer, sizeof buffer - 1);
  ASSERT_GT(got, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::filesystem::path left = std::filesystem::path(buffer).parent_path();
  ASSERT_TRUE(std::filesystem::exists(left));
  Result<PrivateFile> own = PrivateFile::create("plan", "y");
  ASSERT_TRUE(own.ok());
  const std::string foreign = tmp / ("tarnwick-private-1-" + std::to_string(child) + "-1-abc");
  const std::string older = tmp / "tarnwick-Ab12Cd";
  for (const std::string& dir : {foreign, older}) std::filesystem::create_directories(dir);

  remove_private_files_of_ended_processes();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(own->path()));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_TRUE(std::filesystem::exists(older));
  ::close(path_pipe[0]);
  ::close(path_pipe[1]);
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tarnwick::platform
