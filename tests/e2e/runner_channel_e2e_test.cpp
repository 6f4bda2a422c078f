// Under test_filter and bisection, programs that are not the launch's test
// binaries run as if the server were not there, and only the run's own
// processes reach the test runner's channel. Each case also runs cargo test
// itself and checks the answer agrees.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::TempDir;

/// A crate whose build script, rerun in every launch, runs /bin/echo through
/// the host's runner variable as cross-building crates run their helpers,
/// and `cargo run` of a crate of its own; its tests check both. Under
/// tarnwick, with forger-armed in the crate, the script first waits for
/// forger-done.
void write_crate(const TempDir& crate) {
  crate.write("Cargo.toml",
              "[package]\nname = \"chan\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  crate.write("build.rs", R"(use std::{env, fs, path::Path, process::Command};
fn main() {
    let host = env::var("HOST").unwrap();
    let var = format!("CARGO_TARGET_{}_RUNNER", host.to_uppercase().replace('-', "_").replace('.', "_"));
    println!("cargo:rerun-if-env-changed={var}");
    let dir = env::var("CARGO_MANIFEST_DIR").unwrap();
    let out = env::var("OUT_DIR").unwrap();
    let runner = env::var(&var).unwrap_or_default();
    if runner.contains("tarnwick") && Path::new(&dir).join("forger-armed").exists() {
        let start = std::time::Instant::now();
        while !Path::new(&dir).join("forger-done").exists() && start.elapsed().as_secs() < 120 {
            std::thread::sleep(std::time::Duration::from_millis(10));
        }
    }
    let mut command: Vec<String> = runner.split_whitespace().map(String::from).collect();
    command.extend(["/bin/echo".to_string(), "through the runner".to_string()]);
    let echoed = Command::new(&command[0]).args(&command[1..]).output().unwrap();
    fs::write(Path::new(&out).join("echoed.txt"), echoed.stdout).unwrap();
    let helper = Command::new(env::var("CARGO").unwrap())
        .args(["run", "--quiet", "--manifest-path", &format!("{dir}/helper/Cargo.toml")])
        .args(["--target-dir", &format!("{out}/helper-target"), "--", &var])
        .output()
        .unwrap();
    fs::write(Path::new(&out).join("helper.txt"), helper.stdout).unwrap();
}
)");
  crate.write("src/lib.rs", R"(#[cfg(test)]
mod tests {
    #[test]
    fn echoed_through_the_runner() {
        assert_eq!(include_str!(concat!(env!("OUT_DIR"), "/echoed.txt")), "through the runner\n");
    }
    #[test]
    fn helper_run_by_cargo() {
        let said = include_str!(concat!(env!("OUT_DIR"), "/helper.txt"));
        assert_eq!(said, "helper ran; runner variable unset\n");
    }
    #[test]
    fn fails() {
        panic!("fails");
    }
}
)");
  crate.write("helper/Cargo.toml",
              "[package]\nname = \"chan-helper\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
              "[workspace]\n");
  crate.write("helper/src/main.rs", R"(fn main() {
    let var = std::env::args().nth(1).unwrap();
    let value = std::env::var(&var).unwrap_or_else(|_| "unset".to_string());
    println!("helper ran; runner variable {value}");
}
)");
}

const std::map<std::string, std::string> kResults = {{"tests::echoed_through_the_runner", "ok"},
                                                     {"tests::fails", "FAILED"},
                                                     {"tests::helper_run_by_cargo", "ok"}};

json filter_call(const TempDir& crate) {
  return {{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}};
}

json bisect_call(const TempDir& crate) {
  return {{"working_dir", crate.path()}, {"bisect", {{"group_timeout_secs", 60}}}};
}

/// Checks the answers of test_filter and bisection against cargo test's.
void expect_agrees_with_cargo(const CallAnswer& filter, const CallAnswer& bisect) {
  EXPECT_TRUE(filter.is_error()) << filter.text();
  EXPECT_EQ(answer_results(filter), kResults) << filter.text();
  EXPECT_TRUE(bisect.is_error()) << bisect.text();
  EXPECT_EQ(culprits_of(bisect), std::vector<std::string>{"tests::fails failed"}) << bisect.text();
}

/// The pipes and sockets process `pid` holds.
size_t pipes_and_sockets_of(int pid) {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("pipe:") || target.starts_with("socket:")) ++count;
  }
  return count;
}

TEST(RunnerChannel, OtherProgramsRunAsIfTheServerWereNotThere) {
  TempDir crate("tarnwick-chan");
  write_crate(crate);
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  ASSERT_EQ(libtest_results(cargo.output), kResults) << cargo.output;
  ToolServer server = server_in_mode(false);
  CallAnswer filter = server.call("cargo_test", filter_call(crate));
  CallAnswer bisect = server.call("cargo_test", bisect_call(crate));
  expect_agrees_with_cargo(filter, bisect);
}

/// The lib's test binary, as cargo test built it.
std::string test_binary_of(const TempDir& crate) {
  for (const auto& entry : std::filesystem::directory_iterator(crate / "target/debug/deps")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("chan-") && name.find('.') == std::string::npos && entry.is_regular_file())
      return entry.path().string();
  }
  return "";
}

/// Another process of the user that finds the run's channel through cargo's
/// environment in /proc while the call runs, greets first as the binary the
/// launch lists, forges a listing with no tests and says it exited 0.
std::string forge_during(const TempDir& crate, const std::string& binary) {
  std::filesystem::remove(crate / "forger-done");
  std::string command = std::string(TARNWICK_TEST_BIN_DIR) + "/runner_peer 'find=" + crate.path() +
                        "' 'done=" + crate.path() + "/forger-done' 'hello,0," + crate.path() +
                        ",-," + binary +
                        ",--list' 'out=0 tests, 0 benchmarks\\n' started,1 exited,0";
  std::string said;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return said;
  char buffer[4096];
  for (size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) said.append(buffer, n);
  ::pclose(pipe);
  return said;
}

TEST(RunnerChannel, AConnectionFromOutsideTheRunChangesNothing) {
  TempDir crate("tarnwick-chan");
  write_crate(crate);
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  ASSERT_EQ(libtest_results(cargo.output), kResults) << cargo.output;
  const std::string binary = test_binary_of(crate);
  ASSERT_FALSE(binary.empty());
  crate.write("forger-armed", "");
  ToolServer server = server_in_mode(false);
  const size_t held_before = pipes_and_sockets_of(server.process().pid());

  std::vector<CallAnswer> answers;
  for (const json& call : {filter_call(crate), bisect_call(crate)}) {
    std::string forger_said;
    std::thread forger([&] { forger_said = forge_during(crate, binary); });
    answers.push_back(server.call("cargo_test", call));
    forger.join();
    // The script waited for the forger, so it tried while the call ran.
    EXPECT_TRUE(forger_said.starts_with("connected\nreply none\n")) << forger_said;
  }
  expect_agrees_with_cargo(answers[0], answers[1]);
  EXPECT_EQ(pipes_and_sockets_of(server.process().pid()), held_before);
}

}  // namespace
}  // namespace tarnwick::e2e
