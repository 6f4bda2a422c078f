/*
 * End-to-end checks of the cargo_test tool's test_filter mode, run against small crates written to
 * temporary folders, with bisect mode added where cancellation is tested. Each call's answer is
 * split into JSON records, and the helpers pick them out by their "reason": the first or every
 * record of a kind, the test names after "--exact" in a launch's argv, and the target flags before
 * "--". The tests then read the discovery, summary and invocation records and compare each
 * answer's outcomes with a direct `cargo test` on the same crate.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::TempCrate;
using tarnwick::testing::TempDir;

/// The first record with `reason` (null when there is none).
json record_of(const std::vector<json>& records, const std::string& reason) {
  // Records that are not objects are skipped before `value` is called, because nlohmann's `value`
  // throws on a non-object.
  for (const json& r : records)
    if (r.is_object() && r.value("reason", "") == reason) return r;
  // A null json, so callers test `is_object()` before reading fields, as the discovery checks
  // below do.
  return nullptr;
}

// Like record_of but keeps every match, in the answer's order, so invocation records can be
// indexed as build first and launches after.
std::vector<json> records_of(const std::vector<json>& records, const std::string& reason) {
  std::vector<json> out;
  for (const json& r : records)
    if (r.is_object() && r.value("reason", "") == reason) out.push_back(r);
  return out;
}

/// The names after "--exact" (and "--include-ignored") of a launch argv.
std::vector<std::string> launched_names(const json& invocation) {
  std::vector<std::string> argv = invocation.at("argv").get<std::vector<std::string>>();
  // Everything after "--exact" counts as names. For example, [..., "--exact", "foo"] gives
  // {"foo"}, and an argv without "--exact" gives an empty list.
  auto exact = std::find(argv.begin(), argv.end(), "--exact");
  if (exact == argv.end()) return {};
  return {exact + 1, argv.end()};
}

/// The target selection of a launch argv: "--tests", "--lib", "--test NAME".
std::vector<std::string> launched_targets(const json& invocation) {
  std::vector<std::string> argv = invocation.at("argv").get<std::vector<std::string>>();
  std::vector<std::string> targets;
  // Scanning stops at "--" because later words go to the test binary, not to cargo. For example,
  // ["test", "--lib", "--", "--exact", "foo"] gives {"--lib"}.
  for (size_t i = 0; i < argv.size() && argv[i] != "--"; ++i) {
    if (argv[i] == "--tests" || argv[i] == "--lib") targets.push_back(argv[i]);
    // "--test" and its name are joined into one string so launches compare as sets of plain
    // strings; the bound check keeps a trailing "--test" from reading past the end.
    if (argv[i] == "--test" && i + 1 < argv.size()) targets.push_back("--test " + argv[i + 1]);
  }
  return targets;
}

json filter_call(const TempDir& crate, const std::string& pattern) {
  return {{"working_dir", crate.path()}, {"test_filter", {{"pattern", pattern}}}};
}

/// Tests in a library, two integration binaries and a harness-less target
/// whose --list fails on request; one test hangs on request.
TempCrate picker_crate() {
  // Four test binaries: the lib (tools::tests::foo, other), alpha (foo, alpha_two), beta
  // (beta_one, beta_hang) and noharness, which lists no tests. beta_hang loops only while
  // TARNWICK_HANG is set, and noharness fails only while TARNWICK_BAD_LIST is set.
  return TempCrate(
      "picker",
      {{"src/lib.rs",
        "pub mod tools {\n    #[cfg(test)]\n    mod tests {\n"
        "        #[test]\n        fn foo() {}\n        #[test]\n        fn other() {}\n    }\n}\n"},
       {"tests/alpha.rs", "#[test]\nfn foo() {}\n#[test]\nfn alpha_two() {}\n"},
       {"tests/beta.rs",
        "#[test]\nfn beta_one() {}\n#[test]\nfn beta_hang() {\n"
        "    use std::io::Write;\n"
        "    while std::env::var(\"TARNWICK_HANG\").is_ok() {\n"
        "        // Uncaptured lines like libtest's, about no selected test.\n"
        "        writeln!(std::io::stdout().lock(), \"test chatty::step ... ok\").unwrap();\n"
        "        std::thread::sleep(std::time::Duration::from_millis(200));\n    }\n}\n"},
       {"tests/noharness.rs",
        "fn main() {\n"
        "    if std::env::var(\"TARNWICK_BAD_LIST\").is_ok() {\n"
        "        eprintln!(\"no listing here\");\n        std::process::exit(1);\n    }\n}\n"}},
      "\n[[test]]\nname = \"noharness\"\nharness = false\n");
}

TEST(TestFilter, SelectsAcrossBinariesAndReportsWhatRan) {
  TempCrate crate = picker_crate();
  ToolServer server;

  CallAnswer loose = server.call("cargo_test", filter_call(crate, "foo"));
  EXPECT_FALSE(loose.is_error()) << loose.text();
  std::vector<json> records = loose.records();
  json discovery = record_of(records, "x-tarnwick-test-filter-discovery");
  ASSERT_TRUE(discovery.is_object()) << loose.text();
  // Traced: 2 + 2 + 2 + 0 = 6 tests enumerated. "foo" is unanchored, so it matches alpha's foo and
  // the lib's tools::tests::foo; that is 2 matches in 2 binaries, so 2 launches.
  EXPECT_EQ(discovery["binaries"].size(), 4u);
  EXPECT_EQ(discovery["tests_enumerated"], 6);
  EXPECT_EQ(discovery["tests_matched"], 2);
  EXPECT_EQ(discovery["launches_planned"], 2);
  EXPECT_EQ(discovery["enumeration_errors"], json::array());
  json summary = record_of(records, "x-tarnwick-test-filter-summary");
  EXPECT_EQ(summary["launches"], 2);
  EXPECT_EQ(summary["binaries_discovered"], 4);
  EXPECT_EQ(summary["binaries_with_matches"], 2);
  EXPECT_EQ(summary["status"], "success");
  EXPECT_FALSE(summary.contains("tests_not_run"));
  EXPECT_EQ(loose.lines().back(), R"({"status":"success"})");
  std::vector<json> invocations = records_of(records, "x-tarnwick-invocation");
  // Invocation 0 must be the `--no-run` build; the launches follow in an order the test does not
  // fix, so it compares them as sets.
  ASSERT_EQ(invocations.size(), 3u);  // the build and two launches
  EXPECT_EQ(invocations[0]["argv"], json({"test", "--no-run", "--message-format=json"}));
  std::set<std::vector<std::string>> launched = {launched_names(invocations[1]),
                                                 launched_names(invocations[2])};
  EXPECT_EQ(launched, (std::set<std::vector<std::string>>{{"foo"}, {"tools::tests::foo"}}));
  // Each target is the only one of its kind and name: cargo starts its binary alone.
  std::set<std::vector<std::string>> selected = {launched_targets(invocations[1]),
                                                 launched_targets(invocations[2])};
  EXPECT_EQ(selected, (std::set<std::vector<std::string>>{{"--lib"}, {"--test alpha"}}));

  // An anchored pattern, written to a file.
  json anchored = filter_call(crate, "^foo$");
  // output_path is relative to the working dir, so the file is read from the crate. "^foo$" misses
  // tools::tests::foo, so only 1 test matches.
  anchored["output_path"] = "filter.jsonl";
  CallAnswer written = server.call("cargo_test", anchored);
  EXPECT_FALSE(written.is_error()) << written.text();
  EXPECT_TRUE(record_of(written.records(), "x-tarnwick-output-file").is_object()) << written.text();
  std::ifstream file(crate / "filter.jsonl");
  std::stringstream contents;
  contents << file.rdbuf();
  EXPECT_NE(contents.str().find(R"("tests_matched":1)"), std::string::npos) << contents.str();

  // A hanging test is stopped by the idle watchdog; the other binaries still run.
  json hanging = filter_call(crate, "^(foo|tools::tests::foo|beta_hang)$");
  // beta_hang prints a line every 200 ms about a test that is not selected, yet the 2-second
  // timeout must still fire, so those lines do not keep the launch alive.
  hanging["per_test_timeout_secs"] = 2;
  hanging["env"] = {{"TARNWICK_HANG", "1"}};
  CallAnswer stopped = server.call("cargo_test", hanging);
  EXPECT_TRUE(stopped.is_error());
  records = stopped.records();
  summary = record_of(records, "x-tarnwick-test-filter-summary");
  // All 3 launches happen even though beta's launch hung, and the call's exit code is -1.
  EXPECT_EQ(summary["launches"], 3) << stopped.text();
  EXPECT_EQ(summary["status"], "error");
  EXPECT_EQ(summary["exit_code"], -1);
  size_t passed = 0;
  for (const json& r : records_of(records, "x-tarnwick-test-output"))
    passed += r["text"] == "test foo ... ok" || r["text"] == "test tools::tests::foo ... ok";
  EXPECT_EQ(passed, 2u) << stopped.text();
  std::vector<json> failures = records_of(records, "x-tarnwick-stderr");
  EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [](const json& r) {
    return r["text"].get<std::string>().find(
               "tarnwick test_filter: per-binary run failed: Operation timed out after 2.") !=
           std::string::npos;
  })) << stopped.text();

  // A harness-less target whose --list fails is an enumeration error.
  json bad_list = filter_call(crate, "^foo$");
  bad_list["env"] = {{"TARNWICK_BAD_LIST", "1"}};
  CallAnswer unlisted = server.call("cargo_test", bad_list);
  EXPECT_TRUE(unlisted.is_error());
  records = unlisted.records();
  discovery = record_of(records, "x-tarnwick-test-filter-discovery");
  ASSERT_EQ(discovery["enumeration_errors"].size(), 1u) << unlisted.text();
  EXPECT_NE(discovery["enumeration_errors"][0].get<std::string>().find(
                "exited with code 1 during --list enumeration: no listing here"),
            std::string::npos)
      << discovery;
  summary = record_of(records, "x-tarnwick-test-filter-summary");
  // Only 3 binaries are counted: noharness failed to list and is left out.
  EXPECT_EQ(summary["binaries_discovered"], 3);
  EXPECT_EQ(summary["exit_code"], -1);
  EXPECT_EQ(unlisted.lines().back(), R"({"status":"error","exit_code":-1})");

  // Per-test mode: one launch per matched name.
  ToolServer per_test({}, {"--per-test-execution=true"});
  CallAnswer single = per_test.call("cargo_test", filter_call(crate, "foo|alpha_two"));
  EXPECT_FALSE(single.is_error()) << single.text();
  records = single.records();
  EXPECT_EQ(record_of(records, "x-tarnwick-test-filter-discovery")["launches_planned"], 3);
  EXPECT_EQ(record_of(records, "x-tarnwick-test-filter-summary")["launches"], 3);
  invocations = records_of(records, "x-tarnwick-invocation");
  ASSERT_EQ(invocations.size(), 4u);
  for (size_t i = 1; i < invocations.size(); ++i)
    EXPECT_EQ(launched_names(invocations[i]).size(), 1u) << invocations[i];
}

TEST(TestFilter, CancellationEndsTheCallWithoutFurtherLaunches) {
  TempCrate crate = picker_crate();
  ToolServer server;
  json hanging = filter_call(crate, "^(foo|tools::tests::foo|beta_hang)$");
  // The per-test timeout is 0 here, so the answer must come from the cancellation and not from a
  // watchdog like the one in the previous test.
  hanging["per_test_timeout_secs"] = 0;
  hanging["env"] = {{"TARNWICK_HANG", "1"}};
  server.send("cargo_test", hanging);
  // `send` used up this id, so the cancellation names the request still running.
  int id = server.next_id() - 1;
  // Waits until the server's process tree holds beta's test binary, whose file name cargo starts
  // with "beta-", so the cancellation arrives mid-launch.
  std::set<int> tree = tree_once_running(server.process().pid(), "beta-");
  ASSERT_FALSE(tree.empty()) << "the hanging test never started";
  server.process().write_line(json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}
                                  .dump());
  CallAnswer answer = server.receive(std::chrono::seconds(30));
  EXPECT_EQ(answer.text(), "Operation cancelled by client request.");
  EXPECT_TRUE(answer.is_error());
  // Every process seen in the tree has exited, and the server has no children left.
  EXPECT_TRUE(all_gone(tree));
  EXPECT_TRUE(descendants(server.process().pid()).empty());
}

/// The answer's results agree with `cargo test` on the same crate: every
/// test the answer reports has the same outcome there, and a failure there
/// makes the answer an error.
void expect_agrees_with_cargo(const CallAnswer& answer, const DirectCargo& cargo) {
  std::map<std::string, std::string> ours = answer_results(answer);
  std::map<std::string, std::string> theirs = libtest_results(cargo.output);
  // `theirs[name]` yields "" for a test cargo never reported, so such a test fails the comparison
  // instead of being skipped.
  for (const auto& [name, outcome] : ours) EXPECT_EQ(theirs[name], outcome) << name;
  if (cargo.exit_code != 0) {
    EXPECT_TRUE(answer.is_error()) << answer.text();
  }
}

TEST(TestFilter, LaunchesRunTheListedBinaryWhateverCargoWouldRebuild) {
  // beta turns on alpha's `extra`: the workspace build that was listed has
  // it, a build of alpha alone would not. alpha's test `solo`, the only
  // target of that name, runs alone; the libraries keep --tests.
  TempDir ws("tarnwick-unify");
  ws.write("Cargo.toml", "[workspace]\nmembers = [\"alpha\", \"beta\"]\nresolver = \"2\"\n");
  ws.write("alpha/Cargo.toml",
           "[package]\nname = \"alpha\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
           "[features]\nextra = []\n");
  ws.write(
      "alpha/src/lib.rs",
      "#[cfg(test)]\nmod tests {\n    #[test]\n    fn plain() {}\n"
      "    #[cfg(feature = \"extra\")]\n    #[test]\n    fn gated() {}\n"
      "    #[test]\n    fn flips() { assert!(!cfg!(feature = \"extra\"), \"extra is on\"); }\n}\n");
  ws.write("alpha/tests/solo.rs",
           "mod tests {\n    #[test]\n    fn solo() { assert!(cfg!(feature = \"extra\")); }\n}\n");
  ws.write("beta/Cargo.toml",
           "[package]\nname = \"beta\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
           "[dependencies]\nalpha = { path = \"../alpha\", features = [\"extra\"] }\n");
  ws.write("beta/src/lib.rs", "pub fn f() {}\n");
  json arguments = filter_call(ws, "^tests::");
  arguments["workspace"] = true;
  arguments["env"] = {{"RUST_BACKTRACE", "0"}};
  DirectCargo cargo = run_cargo_directly(ws.path(), "test --workspace --no-fail-fast");
  // Under the workspace build, beta turns on alpha's `extra`, so `flips` fails; this is the
  // baseline the answers must match.
  ASSERT_EQ(libtest_results(cargo.output)["tests::flips"], "FAILED") << cargo.output;

  for (bool per_test : {false, true}) {
    ToolServer server({}, {per_test ? "--per-test-execution=true" : "--per-test-execution=false"});
    CallAnswer answer = server.call("cargo_test", arguments);
    EXPECT_TRUE(answer.is_error()) << answer.text();
    std::vector<json> records = answer.records();
    json summary = record_of(records, "x-tarnwick-test-filter-summary");
    // "^tests::" matches plain, gated and flips in alpha's lib and solo in solo.rs's `mod tests`:
    // 4 in all.
    EXPECT_EQ(summary["tests_matched"], 4) << answer.text();
    EXPECT_EQ(summary["status"], "error");
    EXPECT_FALSE(summary.contains("tests_not_run")) << answer.text();
    EXPECT_EQ(answer_results(answer),
              (std::map<std::string, std::string>{{"tests::flips", "FAILED"},
                                                  {"tests::gated", "ok"},
                                                  {"tests::plain", "ok"},
                                                  {"tests::solo", "ok"}}))
        << answer.text();
    // The launches keep the call's package selection, so cargo runs the very
    // binaries the workspace build made, and builds nothing.
    std::vector<json> invocations = records_of(records, "x-tarnwick-invocation");
    // Per-test mode: the build plus one launch for each of the 4 tests, so 5. Otherwise: the
    // build, alpha's lib and solo, so 3. beta's lib has no tests and is never launched.
    ASSERT_EQ(invocations.size(), per_test ? 5u : 3u) << answer.text();
    std::multiset<std::vector<std::string>> selected;
    for (size_t i = 1; i < invocations.size(); ++i) {
      std::vector<std::string> argv = invocations[i]["argv"].get<std::vector<std::string>>();
      EXPECT_EQ(std::count(argv.begin(), argv.end(), "--workspace"), 1) << answer.text();
      EXPECT_EQ(std::count(argv.begin(), argv.end(), "--package"), 0) << answer.text();
      EXPECT_EQ(invocations[i]["cwd"], ws.path());
      selected.insert(launched_targets(invocations[i]));
    }
    EXPECT_EQ(selected.count({"--test solo"}), 1u) << answer.text();
    // Every launch except solo's selects with "--tests".
    EXPECT_EQ(selected.count({"--tests"}), invocations.size() - 2) << answer.text();
    size_t launch_lines = 0, compiling = 0;
    for (const json& record : records) {
      launch_lines += record.value("reason", "") == "x-tarnwick-invocation";
      // "Compiling" lines are counted only after the second invocation record, so the build's own
      // output is left out.
      compiling += launch_lines > 1 && record.value("reason", "") == "x-tarnwick-stderr" &&
                   record.value("text", "").find("Compiling") != std::string::npos;
    }
    EXPECT_EQ(compiling, 0u) << answer.text();
    expect_agrees_with_cargo(answer, cargo);
  }
}

TEST(TestFilter, TheBudgetsKillTimesOutItsTestAndLeavesTheRestNotRun) {
  TempCrate crate(
      "budget",
      {{"src/lib.rs",
        "#[cfg(test)]\nmod tests {\n    #[test]\n    fn a_sleeps() {\n"
        "        if std::env::var(\"TARNWICK_SLEEP\").is_ok() {\n"
        "            std::thread::sleep(std::time::Duration::from_secs(600));\n        }\n    }\n"
        "    #[test]\n    fn b_passes() {}\n}\n"},
       {"tests/c.rs", "#[test]\nfn c_fails() { panic!(\"always\"); }\n"}});
  json arguments = filter_call(crate, ".");
  // The budget caps the (already done) build too: room for a loaded machine.
  arguments["timeout_secs"] = 12;
  arguments["per_test_timeout_secs"] = 0;
  arguments["env"] = {{"TARNWICK_SLEEP", "1"}, {"RUST_BACKTRACE", "0"}};
  DirectCargo cargo = run_cargo_directly(crate.path(), "test --no-fail-fast");
  ASSERT_NE(cargo.exit_code, 0) << cargo.output;

  for (bool per_test : {false, true}) {
    ToolServer server({}, {per_test ? "--per-test-execution=true" : "--per-test-execution=false"});
    CallAnswer answer = server.call("cargo_test", arguments);
    EXPECT_TRUE(answer.is_error()) << answer.text();
    json summary = record_of(answer.records(), "x-tarnwick-test-filter-summary");
    EXPECT_NE(summary["exit_code"], 0) << answer.text();
    // The killed test timed out, named with its binary; whatever the budget
    // left unlaunched did not run; c_fails ran only when its binary came
    // first, and then it failed.
    EXPECT_EQ(names_under(summary, "tests_timed_out"), json({"tests::a_sleeps"})) << answer.text();
    EXPECT_EQ(summary["tests_timed_out"][0]["kind"], "lib") << answer.text();
    std::vector<std::string> not_run = names_under(summary, "tests_not_run");
    std::map<std::string, std::string> ran = answer_results(answer);
    // EXPECT_NE on two bools requires exactly one to hold: each test either ran or is listed as
    // not run, never both and never neither.
    for (const std::string name : {"c_fails", "tests::b_passes"})
      EXPECT_NE(std::count(not_run.begin(), not_run.end(), name) != 0, ran.contains(name))
          << name << "\n"
          << answer.text();
    // A c_fails that never ran reads as "" here, which also passes.
    EXPECT_NE(ran["c_fails"], "ok");
    expect_agrees_with_cargo(answer, cargo);
  }
}

/// A crate whose only test binary is a harness-less one that waits on
/// `--list`, noting its pid first.
TempCrate slow_list_crate() {
  // The lib's tests and doctests are turned off, so `waits` is the only binary; on `--list` it
  // writes `listing` and then sleeps 600 s.
  return TempCrate(
      "slowlist",
      {{"src/lib.rs", "pub fn f() {}\n"},
       {"tests/waits.rs",
        "fn main() {\n    if std::env::args().any(|a| a == \"--list\") {\n"
        "        let dir = env!(\"CARGO_MANIFEST_DIR\");\n"
        "        std::fs::write(format!(\"{dir}/listing\"), \"\").unwrap();\n"
        "        std::thread::sleep(std::time::Duration::from_secs(600));\n    }\n}\n"}},
      "\n[lib]\ntest = false\ndoctest = false\n\n[[test]]\nname = \"waits\"\n"
      "harness = false\n");
}

TEST(TestFilter, CancellingTheLastListingCancelsTheCallInBothEngines) {
  TempCrate crate = slow_list_crate();
  ToolServer server;
  // The same cancellation is checked for test_filter and for bisect, the two engines.
  const json calls[] = {filter_call(crate, "."),
                        {{"working_dir", crate.path()}, {"bisect", {{"group_timeout_secs", 30}}}}};
  for (const json& arguments : calls) {
    std::filesystem::remove(crate / "listing");
    server.send("cargo_test", arguments);
    auto by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 10 ms for up to 120 s for the `listing` file, so cancellation is sent only while
    // the listing is in progress.
    while (!std::filesystem::exists(crate / "listing") && std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(crate / "listing")) << arguments;
    std::chrono::milliseconds took{};
    // The last id sent belongs to the call now listing; `took` receives how long the cancel took,
    // and the test does not check it.
    CallAnswer answer = server.cancel(server.next_id() - 1, took);
    EXPECT_EQ(answer.text(), "Operation cancelled by client request.") << arguments;
  }
}

}  // namespace
}  // namespace tarnwick::e2e
