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
