// Where tarnwick's test runner is named to cargo: build scripts see the
// host's runner variable as cargo alone gives it (and rerun no more often),
// user runners of any length cargo takes still start the tests, and the
// runner program may lie in a folder whose path holds blanks and quotes.
// Every answer is checked against cargo test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../common/cargo_version.h"
#include "exec/toolchain.h"
#include "test_runner/target_runner.h"
#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;

/// A crate whose build script, when the host's runner variable is set, runs
/// its helper through it (else directly) and counts its runs in
/// build-runs; its lib test checks the helper's output, its `padded` test
/// the PAD a long runner sets, and `parent` notes the program that started
/// the test binary.
void write_crate(const TempDir& crate) {
  crate.write("Cargo.toml",
              "[package]\nname = \"named\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  crate.write("build.rs", R"(use std::{env, fs, io::Write, process::Command};
fn main() {
    let host = env::var("HOST").unwrap().to_uppercase().replace('-', "_").replace('.', "_");
    let var = format!("CARGO_TARGET_{host}_RUNNER");
    println!("cargo:rerun-if-env-changed={var}");
    let dir = env::var("CARGO_MANIFEST_DIR").unwrap();
    fs::OpenOptions::new().create(true).append(true).open(format!("{dir}/build-runs"))
        .unwrap().write_all(b"run\n").unwrap();
    let runner = env::var(&var).unwrap_or_default();
    let mut command: Vec<&str> = runner.split_whitespace().collect();
    command.extend(["/bin/sh", "-c", "echo X=${X-unset}"]);
    let out = Command::new(command[0]).args(&command[1..]).output().unwrap();
    fs::write(format!("{}/helper.txt", env::var("OUT_DIR").unwrap()), out.stdout).unwrap();
}
)");
  crate.write("src/lib.rs", R"(#[test]
fn helper() {
    assert_eq!(include_str!(concat!(env!("OUT_DIR"), "/helper.txt")), "X=unset\n");
}
#[test]
fn padded() {
    let want: usize = std::env::var("EXPECT_PAD").map(|v| v.parse().unwrap()).unwrap_or(0);
    assert_eq!(std::env::var("PAD").map(|v| v.len()).unwrap_or(0), want);
}
)");
  crate.write("tests/parent.rs", R"(#[test]
fn parent() {
    let parent = std::os::unix::process::parent_id();
    let exe = std::fs::read_link(format!("/proc/{parent}/exe")).unwrap();
    std::fs::write(concat!(env!("CARGO_MANIFEST_DIR"), "/parent"), exe.to_str().unwrap()).unwrap();
}
)");
}

size_t build_runs(const TempDir& crate) {
  std::string runs = read_file(crate / "build-runs");
  std::filesystem::remove(crate / "build-runs");
  return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
}

/// The host's triple, as cargo's rustc names it.
std::string host_of(const TempDir& crate) {
  DirectCargo version = run_cargo_directly(crate.path(), "-vV");
  size_t at = version.output.find("\nhost: ") + 7;
  return version.output.substr(at, version.output.find('\n', at) - at);
}

// A runner in cargo's files, as a list and as a string, that would change
// the helper's output: test_filter and bisection pass as cargo test does, and
// the build script, which reruns when the runner variable changes, runs once
// for the call's build at most. Before 1.86 cargo joins a list in its files
// to the command line's, so the variable must name tarnwick's runner there.
TEST(RunnerNaming, BuildScriptsSeeTheRunnerVariableAsUnderCargo) {
  TempDir crate("tarnwick-named");
  write_crate(crate);
  const std::string host = host_of(crate);
  ToolServer server = server_in_mode(false);
  for (const char* runner : {"[\"env\", \"X=1\"]", "\"env X=1\""}) {
    SCOPED_TRACE(runner);
    if (runner[0] == '[' && tarnwick::testing::cargo_older_than(86)) continue;
    crate.write(".cargo/config.toml", "[target." + host + "]\nrunner = " + runner + "\n");
    std::filesystem::remove_all(crate / "target");
    DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
    const std::map<std::string, std::string> results = libtest_results(cargo.output);
    ASSERT_EQ(results, (std::map<std::string, std::string>{
                           {"helper", "ok"}, {"padded", "ok"}, {"parent", "ok"}}))
        << cargo.output;
    EXPECT_EQ(build_runs(crate), 1u);
    for (const json& call :
         {json{{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}},
          json{{"working_dir", crate.path()}, {"bisect", {{"group_timeout_secs", 60}}}}}) {
      CallAnswer answer = server.call("cargo_test", call);
      EXPECT_FALSE(answer.is_error()) << answer.text();
      if (call.contains("test_filter")) {
        EXPECT_EQ(answer_results(answer), results) << answer.text();
      }
      EXPECT_LE(build_runs(crate), 1u);
    }
  }
}

// A cargo wrapper that prints a line of its own first hides nothing of
// cargo's version: the runner goes where that cargo takes it over the user's,
// so the build script, which reruns when the runner variable changes, runs
// once per call at most. A wrapper whose `-V` names no version gets the
// oldest cargo's form, and the answer says so.
TEST(RunnerNaming, AWrappersOwnLinesDoNotHideCargosVersion) {
  TempDir crate("tarnwick-wrapped");
  write_crate(crate);
  const std::string real = resolve_toolchain_program("cargo", "CARGO").path;
  crate.write("bin/banner",
              "#!/bin/sh\necho 'wrapper: starting cargo'\nexec '" + real + "' \"$@\"\n");
  crate.write("bin/silent",
              "#!/bin/sh\n[ \"$1\" = -V ] && { echo 'wrapper 2.0'; exit 0; }\nexec '" + real +
                  "' \"$@\"\n");
  for (const char* wrapper : {"banner", "silent"})
    std::filesystem::permissions(crate / ("bin/" + std::string(wrapper)),
                                 std::filesystem::perms::owner_all);
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  const std::map<std::string, std::string> results = libtest_results(cargo.output);
  ASSERT_EQ(results.size(), 3u) << cargo.output;
  build_runs(crate);
  const json filter = {{"working_dir", crate.path()}, {"test_filter", {{"pattern", "."}}}};

  ToolServer banner = server_in_mode(false, {{"CARGO", crate / "bin/banner"}});
  for (const json& call :
       {filter, json{{"working_dir", crate.path()}, {"bisect", {{"group_timeout_secs", 60}}}}}) {
    CallAnswer answer = banner.call("cargo_test", call);
    EXPECT_FALSE(answer.is_error()) << answer.text();
    if (call.contains("test_filter")) {
      EXPECT_EQ(answer_results(answer), results) << answer.text();
    }
    EXPECT_EQ(answer.text().find("version of cargo is unknown"), std::string::npos);
    EXPECT_LE(build_runs(crate), 1u);
  }

  ToolServer silent = server_in_mode(false, {{"CARGO", crate / "bin/silent"}});
  CallAnswer answer = silent.call("cargo_test", filter);
  EXPECT_FALSE(answer.is_error()) << answer.text();
  EXPECT_EQ(answer_results(answer), results) << answer.text();
  EXPECT_NE(answer.text().find("the version of cargo is unknown (`cargo -V` printed no line"),
            std::string::npos)
      << answer.text();
  EXPECT_NE(answer.text().find(runner_variable(host_of(crate))), std::string::npos);
}

// Where cargo takes tarnwick's runner only in the runner variable (before
// 1.86 with a runner list in its files), build scripts, rustc and the tests
// still find there what cargo test gives them: an `[env]` table's value, or
// the user's own, empty included (which cargo before 1.86 passes over).
TEST(RunnerNaming, BuildScriptsRustcAndTestsSeeTheVariableAsCargoGivesIt) {
  TempDir crate("tarnwick-views");
  const std::string variable = runner_variable(host_of(crate));
  crate.write("Cargo.toml",
              "[package]\nname = \"views\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  crate.write("build.rs", R"(fn main() {
    let host = std::env::var("HOST").unwrap().to_uppercase().replace(['-', '.'], "_");
    let var = format!("CARGO_TARGET_{host}_RUNNER");
    println!("cargo:rerun-if-env-changed={var}");
    println!("cargo:rustc-env=BUILD_SAW={}", std::env::var(&var).unwrap_or("unset".into()));
}
)");
  crate.write("src/lib.rs", "#[test]\nfn views() {\n    let test = std::env::var(\"" + variable +
                                "\").unwrap_or(\"unset\".into());\n    let rustc = option_env!(\"" +
                                variable + R"(").unwrap_or("unset");
    let want = std::env::var("EXPECT_SEEN").unwrap();
    assert_eq!((env!("BUILD_SAW"), rustc, test.as_str()), (&*want, &*want, &*want));
}
)");
  const std::string list = "[target." + host_of(crate) + "]\nrunner = [\"env\", \"TW=1\"]\n";
  struct Form {
    const char* name;
    std::string config;
    json env;
  };
  for (const Form& form :
       {Form{"[env] table",
             list + "[env]\n" + variable + " = { value = \"from the table\" }\n",
             {{"EXPECT_SEEN", "from the table"}}},
        Form{"user's own", list, {{"EXPECT_SEEN", "env TW=2"}, {variable, "env TW=2"}}},
        Form{"empty", list, {{"EXPECT_SEEN", ""}, {variable, ""}}}}) {
    SCOPED_TRACE(form.name);
    crate.write(".cargo/config.toml", form.config);
    std::string words;
    for (const auto& [name, value] : form.env.items())
      words += name + "='" + value.get<std::string>() + "' ";
    DirectCargo cargo = run_cargo_directly(crate.path(), "test", words);
    const std::map<std::string, std::string> results = libtest_results(cargo.output);
    // Only cargo 1.86 and later refuse the empty variable.
    if (form.env["EXPECT_SEEN"] != "" || cargo.exit_code == 0) {
      ASSERT_EQ(results, (std::map<std::string, std::string>{{"views", "ok"}})) << cargo.output;
    }
    ToolServer server = server_in_mode(false);
    CallAnswer answer = server.call(
        "cargo_test",
        {{"working_dir", crate.path()}, {"env", form.env}, {"test_filter", {{"pattern", "."}}}});
    EXPECT_EQ(answer.is_error(), cargo.exit_code != 0) << answer.text();
    EXPECT_EQ(answer_results(answer), results) << answer.text();
  }
}

// Runners over half of what one environment string holds, from the variable
// and from cargo's files (too long for the runner's plan variable), start the
// tests as cargo test does; the plan's file is gone after each call.
TEST(RunnerNaming, LongRunnersStartTheTestsAsCargoTestDoes) {
  TempDir crate("tarnwick-long");
  TempDir tmp("tarnwick-long-tmp");
  write_crate(crate);
  const std::string variable = runner_variable(host_of(crate));
  ToolServer server(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"RUST_BACKTRACE", "0"}, {"TMPDIR", tmp.path()}});
  struct Form {
    size_t pad;
    bool in_files;
  };
  for (Form form : {Form{70000, false}, Form{120000, false}, Form{100000, true}}) {
    SCOPED_TRACE(std::to_string(form.pad) + (form.in_files ? " in files" : ""));
    std::string pad(form.pad, 'p');
    json env = {{"EXPECT_PAD", std::to_string(form.pad)}};
    std::string words = "EXPECT_PAD=" + std::to_string(form.pad);
    std::filesystem::remove_all(crate / ".cargo");
    if (form.in_files) {
      crate.write(".cargo/config.toml", "[target." + host_of(crate) +
                                            "]\nrunner = [\"env\", \"PAD=" + pad +
                                            "\", \"PAD2=" + pad + "\"]\n");
    } else {
      env[variable] = "env PAD=" + pad;
      words += " '" + variable + "=env PAD=" + pad + "'";
    }
    DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast", words);
    const std::map<std::string, std::string> results = libtest_results(cargo.output);
    ASSERT_EQ(results.size(), 3u) << cargo.output.substr(0, 4000);
    CallAnswer answer = server.call(
        "cargo_test",
        {{"working_dir", crate.path()}, {"env", env}, {"test_filter", {{"pattern", "."}}}});
    EXPECT_FALSE(answer.is_error()) << answer.text().substr(0, 4000);
    EXPECT_EQ(answer_results(answer), results) << answer.text().substr(0, 4000);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// tarnwick's runner program in a folder whose path holds a blank, quotes and
// a backslash still starts the tests itself, named as one word of a list.
TEST(RunnerNaming, ARunnerPathWithBlanksAndQuotesIsUsed) {
  TempDir crate("tarnwick-odd");
  write_crate(crate);
  TempDir install("tarnwick-odd-bin");
  const std::string dir = install / "a b \"q\" \\ c";
  std::filesystem::create_directories(dir);
  for (const char* program : {"tarnwick", "tarnwick-test-runner"}) {
    std::string from = std::string(TARNWICK_TEST_BIN_DIR) + "/../" + program;
    std::error_code linked;
    std::filesystem::create_hard_link(from, dir + "/" + program, linked);
    if (linked) std::filesystem::copy_file(from, dir + "/" + program);
  }
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  const std::map<std::string, std::string> results = libtest_results(cargo.output);
  ToolServer server({{"RUST_BACKTRACE", "0"}}, {}, dir + "/tarnwick");
  CallAnswer answer = server.call(
      "cargo_test", {{"working_dir", crate.path()}, {"test_filter", {{"pattern", "parent"}}}});
  EXPECT_FALSE(answer.is_error()) << answer.text();
  EXPECT_EQ(answer_results(answer), (std::map<std::string, std::string>{{"parent", "ok"}}));
  EXPECT_EQ(read_file(crate / "parent"), dir + "/tarnwick-test-runner");
}

}  // namespace
}  // namespace tarnwick::e2e
