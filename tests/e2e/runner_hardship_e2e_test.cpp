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
#include <thread>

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

/// Starts test_filter on `crate` and waits until its test runs, which
/// waits in turn for the file `go`.
void start_waiting_call(ToolServer& server, const TempDir& crate) {
  std::filesystem::remove(crate / "waiting");
  server.send("cargo_test", {{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}});
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  while (!std::filesystem::exists(crate / "waiting") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(crate / "waiting"));
}

// The plan's private folder (a user runner too long for the plan's
// variable puts the plan in a file) is gone once a server that SIGTERM ends
// mid-call has ended, and, where a SIGKILL left it, once the next server
// has answered a call.
TEST(RunnerPlanFolder, NothingIsLeftAfterAnyEndOfTheServer) {
  TempDir tmp("tarnwick-plan-tmp");
  TempCrate crate("waits", {{"src/lib.rs", R"(#[test]
fn waits() {
    let dir = std::path::Path::new(env!("CARGO_MANIFEST_DIR"));
    std::fs::write(dir.join("waiting"), "").unwrap();
    let start = std::time::Instant::now();
    while !dir.join("go").exists() && start.elapsed().as_secs() < 120 {
        std::thread::sleep(std::time::Duration::from_millis(10));
    }
}
)"}});
  DirectCargo version = run_cargo_directly(crate.path(), "-vV");
  const size_t at = version.output.find("\nhost: ") + 7;
  const std::string host = version.output.substr(at, version.output.find('\n', at) - at);
  const std::string pad(100000, 'p');
  crate.write(".cargo/config.toml", "[target." + host + "]\nrunner = [\"env\", \"PAD=" + pad +
                                        "\", \"PAD2=" + pad + "\"]\n");
  crate.write("go", "");
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  const std::map<std::string, std::string> results = libtest_results(cargo.output);
  ASSERT_EQ(results, (std::map<std::string, std::string>{{"waits", "ok"}})) << cargo.output;
  std::filesystem::remove(crate / "go");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{{"RUST_BACKTRACE", "0"},
                                                                            {"TMPDIR", tmp.path()}};
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    ToolServer server(env);
    start_waiting_call(server, crate);
    EXPECT_FALSE(std::filesystem::is_empty(tmp.path())) << "no plan file";
    ASSERT_EQ(::kill(server.process().pid(), sig), 0);
    EXPECT_EQ(server.process().wait_exit(std::chrono::seconds(60)), 128 + sig);
    if (sig == SIGTERM) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
  }
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path())) << "SIGKILL left nothing to remove";
  crate.write("go", "");
  ToolServer next(env);
  CallAnswer answer =
      next.call("cargo_test", {{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}});
  EXPECT_FALSE(answer.is_error()) << answer.text().substr(0, 4000);
  EXPECT_EQ(answer_results(answer), results) << answer.text().substr(0, 4000);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tarnwick::e2e
