// What test_filter asks of cargo before its launches (its configuration, the
// targets of its packages) holds to the call's timeout and reads the
// configuration as the build's own cargo does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "../common/cargo_version.h"
#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;

/// The cargo on PATH, found as a shell finds it.
std::string real_cargo() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / "cargo";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

/// A crate with a passing and a failing test, built, and a stand-in cargo in
/// bin/ (named to the server by CARGO) that runs the real one except when its arguments hold the
/// word the server's STANDIN_SLOW names: then it notes its process id in pids.txt and sleeps far
/// past any limit of the call.
class CallQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    cargo_ = real_cargo();
    if (cargo_.empty()) GTEST_SKIP() << "cargo not installed";
    root_.write("app/Cargo.toml",
                "[package]\nname = \"queried\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    root_.write("app/src/lib.rs",
                "#[cfg(test)]\nmod tests {\n    #[test]\n    fn passes() {}\n"
                "    #[test]\n    fn fails() { panic!(\"no\"); }\n}\n");
    root_.write("bin/cargo",
                "#!/bin/sh\ncase \" $* \" in\n  *\" $STANDIN_SLOW \"*)\n"
                "    echo $$ >> \"" +
                    pids_ +
                    "\"\n    exec sleep 600;;\nesac\n"
                    "exec \"" +
                    cargo_ + "\" \"$@\"\n");
    std::filesystem::permissions(root_ / "bin/cargo", std::filesystem::perms::owner_all);
    DirectCargo built = run_cargo_directly(app_, "test --no-run");
    ASSERT_EQ(built.exit_code, 0) << built.output;
  }

  /// test_filter with a `timeout` s timeout through the stand-in that hangs
  /// at `word`: the answer, its seconds, and the stand-in's processes.
  CallAnswer filter_with_slow(const std::string& word, double& seconds, int timeout = 4) {
    ToolServer server({{"STANDIN_SLOW", word}, {"CARGO", root_ / "bin/cargo"}});
    auto start = std::chrono::steady_clock::now();
    CallAnswer answer = server.call("cargo_test", {{"working_dir", app_},
                                                   {"timeout_secs", timeout},
                                                   {"test_filter", {{"pattern", "passes"}}}});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return answer;
  }

  /// Every process the stand-in noted is gone.
  void expect_stand_ins_gone() {
    std::set<int> noted;
    std::istringstream pids(read_file(pids_));
    for (int pid; pids >> pid;) noted.insert(pid);
    ASSERT_FALSE(noted.empty()) << "the stand-in never hung";
    EXPECT_TRUE(all_gone(noted, std::chrono::seconds(30)));
  }

  TempDir root_{"tarnwick-queries"};
  const std::string app_ = root_ / "app";
  const std::string pids_ = root_ / "pids.txt";
  std::string cargo_;
};

TEST_F(CallQueries, AHungConfigurationQueryEndsAtTheCallsTimeout) {
  double seconds = 0;
  CallAnswer answer = filter_with_slow("config", seconds);
  ASSERT_TRUE(answer.is_error()) << answer.text();
  EXPECT_NE(answer.text().find("during the configuration query phase"), std::string::npos)
      << answer.text();
  EXPECT_LT(seconds, 60) << "the call waited for the query's own limit";
  expect_stand_ins_gone();
}

TEST_F(CallQueries, AHungMetadataQueryEndsAtTheCallsTimeout) {
  double seconds = 0;
  CallAnswer answer = filter_with_slow("metadata", seconds);
  ASSERT_TRUE(answer.is_error()) << answer.text();
  EXPECT_NE(answer.text().find("during the metadata query phase"), std::string::npos)
      << answer.text();
  EXPECT_LT(seconds, 30) << "the call waited for the query's own limit";
  expect_stand_ins_gone();
}

// The metadata query only narrows the launches: one that hangs is dropped
// at its own limit of 30 s, and the call, whose 45 s are not spent, goes on.
TEST_F(CallQueries, AHungMetadataQueryIsDroppedAtItsOwnLimit) {
  DirectCargo direct = run_cargo_directly(app_, "test --lib -- passes");
  double seconds = 0;
  CallAnswer answer = filter_with_slow("metadata", seconds, 45);
  EXPECT_FALSE(answer.is_error()) << answer.text();
  EXPECT_EQ(answer_results(answer), libtest_results(direct.output)) << answer.text();
  EXPECT_LT(seconds, 45);
  expect_stand_ins_gone();
}

// A stable cargo ignores CARGO_UNSTABLE_* variables, which the query (run
// as a nightly would run) refuses; an `[unstable]` value only a nightly
// checks fails the query, and the answer says what that holds up.
TEST_F(CallQueries, TheQueryReadsWhatTheBuildsCargoReads) {
  DirectCargo version = run_cargo_directly(app_, "-V");
  if (version.output.find("-nightly") != std::string::npos)
    GTEST_SKIP() << "a nightly cargo reads unstable settings itself";
  const std::string env = "CARGO_UNSTABLE_MTIME_ON_USE=maybe";
  DirectCargo direct = run_cargo_directly(app_, "test --lib", env);
  ASSERT_EQ(direct.exit_code, 101) << direct.output;
  ToolServer server;
  CallAnswer answer =
      server.call("cargo_test", {{"working_dir", app_},
                                 {"env", {{"CARGO_UNSTABLE_MTIME_ON_USE", "maybe"}}},
                                 {"test_filter", {{"pattern", "."}}}});
  EXPECT_TRUE(answer.is_error());
  EXPECT_EQ(answer_results(answer), libtest_results(direct.output)) << answer.text();

  root_.write(".cargo/config.toml", "[unstable]\nbuild-std = \"std\"\n");
  direct = run_cargo_directly(app_, "test --lib -- passes");
  answer =
      server.call("cargo_test", {{"working_dir", app_}, {"test_filter", {{"pattern", "passes"}}}});
  ASSERT_TRUE(answer.is_error());
  // Older cargo (1.65) checks the table in its own build as well.
  if (direct.exit_code != 0) return;
  EXPECT_NE(answer.text().find("query of cargo's configuration"), std::string::npos)
      << answer.text();
  EXPECT_NE(answer.text().find("unstable.build-std"), std::string::npos) << answer.text();
  EXPECT_NE(answer.text().find("without test_filter or bisect"), std::string::npos)
      << answer.text();
}

}  // namespace
}  // namespace tarnwick::e2e
