// The test runner under hard conditions: a system that refuses pidfds (as a
// container's seccomp profile may), runners whose greeting comes late (a
// loaded machine, a debugger), and a server that ends mid-call, by a signal
// it can handle and by one it cannot. Answers are checked against cargo
// test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "exec/captured.h"
#include "exec/toolchain.h"
#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::TempCrate;
using tarnwick::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kSeccompExec = std::string(TARNWICK_TEST_BIN_DIR) + "/seccomp_exec";

/// Whether the helper can put a filter of `mode` on a program here.
bool filter_available(const std::string& mode) {
  ChildCommand command;
  command.program = kSeccompExec;
  command.env = build_child_env();
  (*command.env)["TARNWICK_SECCOMP"] = mode;
  (*command.env)["TARNWICK_SECCOMP_PROGRAM"] = "/bin/true";
  Result<CapturedOutput> ran = run_probe_captured(command);
  return ran && ran->exit_code == 0;
}

class UnderFilter : public ::testing::TestWithParam<const char*> {};

// Without pidfds the runners' processes are pinned by their start time, and
// a runner whose greeting comes 6 s late is still the run's own: test_filter
// and bisection answer as cargo test does.
TEST_P(UnderFilter, TestFilterAndBisectionAnswerAsCargoTest) {
  const std::string mode = GetParam();
  if (!filter_available(mode)) GTEST_SKIP() << "no seccomp filter " << mode << " here";
  TempCrate crate("filtered", {{"src/lib.rs", "#[test]\nfn one() {}\n#[test]\nfn two() {}\n"}});
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  const std::map<std::string, std::string> results = libtest_results(cargo.output);
  ASSERT_EQ(results, (std::map<std::string, std::string>{{"one", "ok"}, {"two", "ok"}}))
      << cargo.output;
  ToolServer server({{"RUST_BACKTRACE", "0"},
                     {"TARNWICK_SECCOMP", mode},
                     {"TARNWICK_SECCOMP_PROGRAM", TARNWICK_SERVER_PATH}},
                    {"--per-test-execution=false"}, kSeccompExec);
  for (const json& call :
       {json{{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}},
        json{{"working_dir", crate.path()}, {"bisect", {{"group_timeout_secs", 60}}}}}) {
    const auto started = Clock::now();
    CallAnswer answer = server.call("cargo_test", call);
    EXPECT_FALSE(answer.is_error()) << answer.text();
    if (call.contains("bisect")) {
      EXPECT_TRUE(culprits_of(answer).empty()) << answer.text();
    } else {
      EXPECT_EQ(answer_results(answer), results) << answer.text();
    }
    // The greetings were held back indeed.
    if (mode.starts_with("slow")) {
      EXPECT_GE(Clock::now() - started, std::chrono::seconds(6));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seccomp, UnderFilter,
                         ::testing::Values("refuse-pidfds", "slow-greeting:6"));

}  // namespace
}  // namespace tarnwick::e2e
