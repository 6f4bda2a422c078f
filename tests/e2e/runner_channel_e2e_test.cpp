// Under test_filter and bisection, programs a build script runs through the
// runner variable run as they would without the server, and a process
// outside the run that reaches the test runner's channel changes nothing in
// the answer, however many connections it holds. The answers are checked
// against cargo test's own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "exec/captured.h"
#include "exec/toolchain.h"
#include "test_runner/runner_plan.h"
#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::read_file;
using tarnwick::testing::TempCrate;
using tarnwick::testing::TempDir;

/// A crate whose build script runs /bin/echo through the host's runner
/// variable when it is set, as cross-building crates run their helpers, and
/// `cargo run` of a crate of its own. Once await-forger exists, its failing
/// test says so in fails-waiting and waits for forger-done.
void write_crate(const TempDir& crate) {
  crate.write("Cargo.toml",
              "[package]\nname = \"chan\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  crate.write("build.rs", R"(use std::{env, fs, process::Command};
fn main() {
    let host = env::var("HOST").unwrap().to_uppercase().replace('-', "_").replace('.', "_");
    let var = format!("CARGO_TARGET_{host}_RUNNER");
    println!("cargo:rerun-if-env-changed={var}");
    let (dir, out) = (env::var("CARGO_MANIFEST_DIR").unwrap(), env::var("OUT_DIR").unwrap());
    let runner = env::var(&var).unwrap_or_default();
    let mut command: Vec<&str> = runner.split_whitespace().collect();
    command.extend(["/bin/echo", "through the runner"]);
    let echoed = Command::new(command[0]).args(&command[1..]).output().unwrap();
    fs::write(format!("{out}/echoed.txt"), echoed.stdout).unwrap();
    let helper = Command::new(env::var("CARGO").unwrap())
        .args(["run", "-q", "--manifest-path", &format!("{dir}/helper/Cargo.toml")])
        .args(["--target-dir", &format!("{out}/helper-target"), "--", &var])
        .output()
        .unwrap();
    fs::write(format!("{out}/helper.txt"), helper.stdout).unwrap();
}
)");
  crate.write("src/lib.rs", R"(#[test]
fn echoed() {
    assert_eq!(include_str!(concat!(env!("OUT_DIR"), "/echoed.txt")), "through the runner\n");
}
#[test]
fn helper() {
    assert_eq!(include_str!(concat!(env!("OUT_DIR"), "/helper.txt")), "runner variable unset\n");
}
#[test]
fn fails() {
    let dir = std::path::Path::new(env!("CARGO_MANIFEST_DIR"));
    if dir.join("await-forger").exists() {
        std::fs::write(dir.join("fails-waiting"), "").unwrap();
        let start = std::time::Instant::now();
        while !dir.join("forger-done").exists() && start.elapsed().as_secs() < 120 {
            std::thread::sleep(std::time::Duration::from_millis(10));
        }
    }
    panic!();
}
)");
  crate.write(
      "helper/Cargo.toml",
      "[package]\nname = \"helper\"\nversion = \"0.1.0\"\nedition = \"2021\"\n[workspace]\n");
  crate.write("helper/src/main.rs", R"(fn main() {
    let value = std::env::var(std::env::args().nth(1).unwrap());
    println!("runner variable {}", value.unwrap_or_else(|_| "unset".into()));
}
)");
}

/// The channel's address, as another process of the user reads it in the
/// command line or environment of a process below the server, once the
/// crate's failing test waits; waits for one to show.
std::string channel_address(const TempDir& crate, int server) {
  for (int round = 0; round < 12000; ++round) {
    if (!std::filesystem::exists(crate / "fails-waiting")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int pid : descendants(server)) {
      std::string shown;
      for (const char* part : {"/cmdline", "/environ"})
        shown += read_file("/proc/" + std::to_string(pid) + part) + " ";
      std::replace_if(
          shown.begin(), shown.end(), [](char c) { return c == '\0' || c == '"'; }, ' ');
      std::istringstream words(shown);
      for (std::string word; words >> word;)
        if (word.starts_with("@tarnwick-")) return word;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

/// Greets on the channel as the build's `binary` with tarnwick's own test
/// runner, told that its user's runner prints a listing of no tests: a
/// server that answered would take that listing and the exit code 0.
std::string forge(const TempDir& crate, int server, const std::string& binary) {
  RunnerPlan plan;
  plan.targets = {{"CARGO_TARGET_ANY_RUNNER", {}, {"/bin/sh", "-c", "echo 0 tests, 0 benchmarks"}}};
  plan.ask = {std::filesystem::path(binary).filename().string()};
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c",
                  "\"$@\" 2>&1; echo exit=$?; touch forger-done",
                  "forger",
                  std::string(TARNWICK_TEST_BIN_DIR) + "/../tarnwick-test-runner",
                  "tarnwick-test-runner",
                  channel_address(crate, server),
                  "0",
                  binary,
                  "--list"};
  command.env = build_child_env();
  (*command.env)[std::string(kPlanVariable)] = *encode_runner_plan(plan);
  command.cwd = crate.path();
  Result<CapturedOutput> ran = run_probe_captured(command);
  return ran ? ran->stdout_text : error_text(ran.error());
}

TEST(RunnerChannel, HelpersRunAsWithoutTheServerAndOutsidersChangeNothing) {
  TempDir crate("tarnwick-chan");
  write_crate(crate);
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  const std::map<std::string, std::string> results = libtest_results(cargo.output);
  ASSERT_EQ(results, (std::map<std::string, std::string>{
                         {"echoed", "ok"}, {"fails", "FAILED"}, {"helper", "ok"}}))
      << cargo.output;
  std::string binary;
  for (const auto& entry : std::filesystem::directory_iterator(crate / "target/debug/deps"))
    if (entry.path().filename().string().find('.') == std::string::npos) binary = entry.path();
  crate.write("await-forger", "");
  ToolServer server = server_in_mode(false);
  const json calls[] = {{{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}},
                        {{"working_dir", crate.path()}, {"bisect", {{"group_timeout_secs", 60}}}}};
  for (const json& call : calls) {
    std::filesystem::remove(crate / "forger-done");
    std::filesystem::remove(crate / "fails-waiting");
    std::string forger_said;
    std::thread forger([&] { forger_said = forge(crate, server.process().pid(), binary); });
    CallAnswer answer = server.call("cargo_test", call);
    forger.join();
    // The failing test waited for the forger: it tried while the call ran.
    EXPECT_NE(forger_said.find("lost the tarnwick server"), std::string::npos) << forger_said;
    EXPECT_TRUE(answer.is_error()) << answer.text();
    if (call.contains("bisect"))
      EXPECT_EQ(culprits_of(answer), std::vector<std::string>{"fails failed"}) << answer.text();
    else
      EXPECT_EQ(answer_results(answer), results) << answer.text();
  }
}

/// Connects to every channel of the server at `server` and closes at once,
/// over and over, as a tool that scans the system's sockets might, until
/// `stop` is set.
void knock_until(int server, const std::atomic<bool>& stop) {
  const std::string mark = "@tarnwick-" + std::to_string(server) + "-";
  while (!stop) {
    std::istringstream table(read_file("/proc/net/unix"));
    for (std::string line; std::getline(table, line);) {
      size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + 1);
      sockaddr_un addr{AF_UNIX, {}};
      std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
      ::close(fd);
    }
  }
}

// Connections that come and go while a listing runs each binary twice (its
// tests, then its ignored ones) leave the listing and the answer as they are.
TEST(RunnerChannel, AListingHoldsWhileOutsidersKnock) {
  TempCrate crate("knocked", {{"src/lib.rs", "#[test]\nfn in_lib() {}\n"}});
  for (int i = 0; i < 12; ++i)
    crate.write("tests/t" + std::to_string(i) + ".rs",
                "#[test]\nfn one() {}\n#[test]\n#[ignore]\nfn skipped() {}\n");
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  ASSERT_EQ(cargo.exit_code, 0) << cargo.output;
  // Ignored tests are left out unless the call includes them.
  std::map<std::string, std::string> results = libtest_results(cargo.output);
  ASSERT_EQ(results.erase("skipped"), 1u) << cargo.output;
  ToolServer server = server_in_mode(false);
  std::atomic<bool> stop = false;
  std::thread knocker([&] { knock_until(server.process().pid(), stop); });
  for (int round = 0; round < 3; ++round) {
    CallAnswer answer = server.call(
        "cargo_test", {{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}});
    EXPECT_FALSE(answer.is_error()) << answer.text();
    EXPECT_EQ(answer_results(answer), results) << answer.text();
    EXPECT_EQ(answer.records_with("x-tarnwick-test-filter-summary").at(0)["tests_enumerated"], 13)
        << answer.text();
  }
  stop = true;
  knocker.join();
}

/// The abstract names of the server's channels that /proc/net/unix lists.
std::set<std::string> channel_names(int server) {
  const std::string mark = "@tarnwick-" + std::to_string(server) + "-";
  std::set<std::string> names;
  std::istringstream table(read_file("/proc/net/unix"));
  for (std::string line; std::getline(table, line);)
    if (size_t at = line.find(mark); at != std::string::npos) names.insert(line.substr(at + 1));
  return names;
}

/// Opens `count` idle connections to each new channel of the server at
/// `server` and holds them until the next channel comes, until `stop` is
/// set; calls `full` each time it holds them all. Returns the most it held
/// at once.
size_t flood_until(int server, size_t count, const std::atomic<bool>& stop,
                   const std::function<void()>& full) {
  std::set<std::string> flooded;
  std::vector<int> held;
  size_t most = 0;
  while (!stop) {
    for (const std::string& name : channel_names(server)) {
      if (flooded.contains(name)) continue;
      if (held.size() >= count) {
        for (int fd : held) ::close(fd);
        held.clear();
      }
      sockaddr_un addr{AF_UNIX, {}};
      std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
      auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      // Without waiting: a full queue is tried again on the next round.
      while (held.size() < count && !stop) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
          ::close(fd);
          break;
        }
        held.push_back(fd);
      }
      most = std::max(most, held.size());
      if (held.size() < count) continue;
      flooded.insert(name);
      full();
    }
  }
  for (int fd : held) ::close(fd);
  return most;
}

size_t descriptors_of(int pid) {
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

/// The processor time `pid` has used, user and system, in clock ticks.
long cpu_ticks_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return ticks;
}

// A server with few descriptors, whose every channel another process of the
// user floods with idle connections, still answers test_filter and
// bisection truly, without spinning, and holds no more descriptors after
// each call than before.
TEST(RunnerChannel, IdleConnectionsFromOutsideStarveNothing) {
  // Its passing test waits until the flood is full, or a minute.
  TempCrate crate("flooded", {{"src/lib.rs", R"(#[test]
fn passes() {
    let done = std::path::Path::new(env!("CARGO_MANIFEST_DIR")).join("flood-full");
    let start = std::time::Instant::now();
    while !done.exists() && start.elapsed().as_secs() < 60 {
        std::thread::sleep(std::time::Duration::from_millis(10));
    }
}
#[test]
fn fails() {
    panic!();
}
)"}});
  crate.write("flood-full", "");
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  const std::map<std::string, std::string> results = libtest_results(cargo.output);
  ASSERT_EQ(results, (std::map<std::string, std::string>{{"fails", "FAILED"}, {"passes", "ok"}}))
      << cargo.output;
  // The flood needs more descriptors than the server has.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr size_t kIdle = 1500;
  ASSERT_GT(own.rlim_cur, kIdle + 100) << "too few descriptors for the flood";
  ToolServer server = server_in_mode(false);
  const int pid = server.process().pid();
  rlimit lowered{256, 256};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
  const json calls[] = {{{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}},
                        {{"working_dir", crate.path()}, {"bisect", {{"group_timeout_secs", 60}}}}};
  for (const json& call : calls) {
    const size_t descriptors_before = descriptors_of(pid);
    const long ticks_before = cpu_ticks_of(pid);
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop = false;
    size_t most_held = 0;
    std::filesystem::remove(crate / "flood-full");
    std::thread flooder(
        [&] { most_held = flood_until(pid, kIdle, stop, [&] { crate.write("flood-full", ""); }); });
    CallAnswer answer = server.call("cargo_test", call);
    stop = true;
    flooder.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = static_cast<double>(cpu_ticks_of(pid) - ticks_before) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_GE(most_held, kIdle) << "the flood never held its connections";
    EXPECT_TRUE(answer.is_error()) << answer.text();
    if (call.contains("bisect"))
      EXPECT_EQ(culprits_of(answer), std::vector<std::string>{"fails failed"}) << answer.text();
    else
      EXPECT_EQ(answer_results(answer), results) << answer.text();
    // A server spinning on its queue would use the processor all the call.
    EXPECT_LT(cpu, wall / 2 + 2) << "cpu " << cpu << " s in " << wall << " s";
    EXPECT_EQ(descriptors_of(pid), descriptors_before);
  }
}

}  // namespace
}  // namespace tarnwick::e2e
