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
namespace fs = std::filesystem;

// The file holds every byte, in a folder of its own only the user may
// enter; both go when it is dropped, and a move hands them on.
TEST(PrivateFile, HoldsItsBytesPrivatelyUntilDropped) {
  TempDir tmp("tarnwick-private");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string bytes = std::string("a\0b\n", 4) + std::string(300000, 'x');
  std::string path;
  {
    Result<PrivateFile> made = PrivateFile::create("plan", bytes);
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(made.ok()) << error_text(made.error());
    PrivateFile moved = std::move(*made);
    path = moved.path();
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), tmp.path());
    EXPECT_EQ(testing::read_file(path), bytes);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions(), fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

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
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tarnwick::platform
