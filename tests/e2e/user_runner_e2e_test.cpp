// The user's runner, in each form cargo takes it, still starts the test
// binaries under test_filter and bisection, and a test sees there what plain
// cargo test gives it: the same environment, descriptors and signal state.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../common/cargo_version.h"
#include "test_runner/target_runner.h"
#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;

/// A crate in app/ whose tests pass only when run.sh started them with the
/// tag the call expects; `first` records what its process was started with.
void write_crate(const TempDir& root) {
  root.write("tools/run.sh",
             "#!/bin/sh\ntag=untagged\nif [ \"$1\" = --tag ]; then tag=$2; shift 2; fi\n"
             "RUNNER_TAG=$tag exec \"$@\"\n");
  std::filesystem::permissions(root / "tools/run.sh", std::filesystem::perms::owner_all);
  root.write("app/Cargo.toml",
             "[package]\nname = \"forms\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  root.write("app/src/lib.rs", R"(#[cfg(test)]
mod tests {
    fn started_by_runner() {
        assert_eq!(std::env::var("RUNNER_TAG").ok(), std::env::var("EXPECT_TAG").ok());
    }

    /// Pipes and sockets are named by first appearance: their inodes differ between runs.
    fn descriptors() -> Vec<String> {
        let own = format!("/proc/{}/fd", std::process::id());
        let mut fds: Vec<(u32, String)> = std::fs::read_dir("/proc/self/fd")
            .unwrap()
            .filter_map(|entry| {
                let entry = entry.ok()?;
                let fd = entry.file_name().to_str()?.parse().ok()?;
                Some((fd, std::fs::read_link(entry.path()).ok()?.display().to_string()))
            })
            .filter(|(_, target)| *target != own)
            .collect();
        fds.sort();
        let mut seen: Vec<String> = Vec::new();
        fds.into_iter()
            .map(|(fd, target)| {
                let kind = match target.split_once(":[") {
                    Some((kind, _)) if kind == "pipe" || kind == "socket" => {
                        if !seen.contains(&target) {
                            seen.push(target.clone());
                        }
                        format!("{kind} #{}", seen.iter().position(|s| *s == target).unwrap())
                    }
                    _ => target,
                };
                let info = std::fs::read_to_string(format!("/proc/self/fdinfo/{fd}")).unwrap();
                let flags = info.lines().find(|l| l.starts_with("flags:")).unwrap().to_string();
                format!("fd {fd} {kind} {flags}")
            })
            .collect()
    }

    #[test]
    fn first() {
        started_by_runner();
        let mut lines: Vec<String> = std::env::vars().map(|(k, v)| format!("{k}={v}")).collect();
        lines.sort();
        lines.push(format!("cwd={}", std::env::current_dir().unwrap().display()));
        // The test's own thread: the main one blocks every signal while it starts threads.
        let status = std::fs::read_to_string("/proc/thread-self/status").unwrap();
        for line in status.lines() {
            if let Some(ignored) = line.strip_prefix("SigIgn:\t") {
                // glibc's own signals 32 and 33 stay ignored after cargo's posix_spawn until a
                // thread starts, which old libtest skips with one test thread.
                let ignored = u64::from_str_radix(ignored, 16).unwrap() & !(3 << 31);
                lines.push(format!("SigIgn: {ignored:016x}"));
            } else if line.starts_with("Umask:") || line.starts_with("SigBlk:") {
                lines.push(line.to_string());
            }
        }
        lines.extend(descriptors());
        let dir = concat!(env!("CARGO_MANIFEST_DIR"), "/dumps");
        std::fs::create_dir_all(dir).unwrap();
        std::fs::write(format!("{dir}/{}", std::process::id()), lines.join("\n")).unwrap();
    }

    #[test]
    fn second() {
        started_by_runner();
    }
}
)");
}

/// The dumps `first` left since the last call, taken away.
std::vector<std::string> take_dumps(const std::string& dir) {
  std::vector<std::string> dumps;
  if (!std::filesystem::is_directory(dir)) return dumps;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    dumps.push_back(read_file(entry.path().string()));
  std::filesystem::remove_all(dir);
  return dumps;
}

/// The lines of `dump` missing from `reference` ("+") and the other way ("-").
std::string differing_lines(const std::string& dump, const std::string& reference) {
  auto lines_of = [](const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  std::set<std::string> got = lines_of(dump);
  std::set<std::string> want = lines_of(reference);
  std::string differing;
  for (const std::string& line : got)
    if (!want.contains(line)) differing += "+" + line + "\n";
  for (const std::string& line : want)
    if (!got.contains(line)) differing += "-" + line + "\n";
  return differing;
}

/// `env` as NAME='VALUE' words for a shell.
std::string shell_words(const json& env) {
  std::string words;
  for (const auto& [name, value] : env.items())
    words += name + "='" + value.get<std::string>() + "' ";
  return words;
}

json summary_of(const CallAnswer& answer, const std::string& reason) {
  std::vector<json> summaries = answer.records_with(reason);
  return summaries.empty() ? json() : summaries.front();
}

/// One way to give cargo the runner: the files in .cargo/ beside app/ and
/// the call's `env` and target, with the tag the tests then expect.
struct Form {
  const char* name;
  std::string config;  // .cargo/config.toml, none when empty
  json env;
  std::vector<std::pair<std::string, std::string>> included = {};  // more files in .cargo/
  std::string target = "";                                         // the call's target
  int cargo_minor = 0;  // the oldest cargo known to read the form
};

/// The crate of `write_crate`, the host's triple and the runner script.
class UserRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    write_crate(root_);
    DirectCargo version = run_cargo_directly(app_, "-vV");
    size_t host_at = version.output.find("\nhost: ");
    ASSERT_NE(host_at, std::string::npos) << version.output;
    host_at += 7;
    host_ = version.output.substr(host_at, version.output.find('\n', host_at) - host_at);
  }

  /// Each form under plain cargo_test, test_filter in both modes and
  /// bisection: the tests pass as they do under `cargo test`, and see what
  /// plain cargo_test gives them.
  void expect_each_form_as_cargo_test(const std::vector<Form>& forms) {
    ToolServer batched({{"RUST_BACKTRACE", "0"}}, {"--per-test-execution=false"});
    ToolServer per_test({{"RUST_BACKTRACE", "0"}}, {"--per-test-execution=true"});
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      if (tarnwick::testing::cargo_older_than(form.cargo_minor)) continue;
      std::filesystem::remove_all(root_ / ".cargo");
      if (!form.config.empty()) root_.write(".cargo/config.toml", form.config);
      for (const auto& [file, text] : form.included) root_.write(".cargo/" + file, text);
      std::string args = "test --lib --no-fail-fast";
      if (!form.target.empty()) args += " --target " + form.target;
      DirectCargo cargo = run_cargo_directly(app_, args, shell_words(form.env));
      ASSERT_EQ(cargo.exit_code, 0) << cargo.output;
      const std::map<std::string, std::string> results = libtest_results(cargo.output);
      ASSERT_EQ(results.size(), 2u) << cargo.output;
      take_dumps(app_ + "/dumps");

      // Plain cargo_test first: what it gives the test is what the others must.
      json call = {{"working_dir", app_}, {"lib", true}, {"env", form.env}};
      if (!form.target.empty()) call["target"] = form.target;
      json filter = call;
      filter["test_filter"] = {{"pattern", "."}};
      json bisect = call;
      bisect["bisect"] = {{"group_timeout_secs", 60}};
      const std::vector<std::tuple<const char*, ToolServer*, json>> modes = {
          {"plain", &batched, call},
          {"batched", &batched, filter},
          {"per test", &per_test, filter},
          {"bisection", &batched, bisect}};
      std::string reference;
      for (const auto& [mode, server, arguments] : modes) {
        SCOPED_TRACE(mode);
        CallAnswer answer = server->call("cargo_test", arguments);
        EXPECT_FALSE(answer.is_error()) << answer.text();
        if (arguments.contains("test_filter")) {
          EXPECT_EQ(answer_results(answer), results) << answer.text();
          EXPECT_FALSE(
              summary_of(answer, "x-tarnwick-test-filter-summary").contains("tests_not_run"))
              << answer.text();
        } else if (arguments.contains("bisect")) {
          EXPECT_TRUE(answer.records_with("x-tarnwick-bisect-culprit").empty()) << answer.text();
          EXPECT_EQ(summary_of(answer, "x-tarnwick-bisect-summary")["tests_considered"], 2)
              << answer.text();
        }
        std::vector<std::string> dumps = take_dumps(app_ + "/dumps");
        ASSERT_FALSE(dumps.empty()) << answer.text();
        if (reference.empty()) reference = dumps[0];
        for (const std::string& dump : dumps) EXPECT_EQ(differing_lines(dump, reference), "");
      }
    }
  }

  TempDir root_{"tarnwick-forms"};
  const std::string app_ = root_ / "app";
  const std::string script_ = root_ / "tools/run.sh";
  std::string host_;
};

TEST_F(UserRunner, EveryFormStartsTheTestsAsCargoTestDoes) {
  DirectCargo unstarted = run_cargo_directly(app_, "test --lib", "EXPECT_TAG=relative");
  ASSERT_NE(unstarted.exit_code, 0) << "the tests must need the runner: " << unstarted.output;
  // tools/ is beside .cargo/, not in app/ where cargo runs, so a relative runner
  // found the wrong way is missing; "array form" must reach run.sh as one word.
  expect_each_form_as_cargo_test({
      {"relative path",
       "[target." + host_ + "]\nrunner = \"tools/run.sh --tag relative\"\n",
       {{"EXPECT_TAG", "relative"}}},
      {"array",
       "[target." + host_ + "]\nrunner = [\"" + script_ + "\", \"--tag\", \"array form\"]\n",
       {{"EXPECT_TAG", "array form"}}},
      {"cfg",
       "[target.'cfg(unix)']\nrunner = \"" + script_ + " --tag cfg\"\n",
       {{"EXPECT_TAG", "cfg"}}},
      {"call's env", "", {{"EXPECT_TAG", "env"}, {runner_variable(host_), script_ + " --tag env"}}},
  });
}

// Forms only cargo's own reading gets right: an included file (its relative
// runner starts above its .cargo/ too), TOML 1.1 anywhere on the path, cfg
// that holds only under the build's rustflags, and `host-tuple` as the
// target. 95: the oldest cargo checked to read the newer forms.
TEST_F(UserRunner, FormsOnlyCargosOwnReadingGetsRight) {
  expect_each_form_as_cargo_test({
      {"include list, TOML 1.1",
       "include = [\"ci.toml\"]\n[env]\nTW_TABLE = {\n  value = \"1\",\n  force = true,\n}\n",
       {{"EXPECT_TAG", "include"}},
       {{"ci.toml", "[target.'cfg(unix)']\nrunner = \"tools/run.sh --tag include\"\n"}},
       "",
       95},
      {"include table, host-tuple",
       "[[include]]\npath = \"runner.toml\"\n",
       {{"EXPECT_TAG", "include table"}},
       {{"runner.toml", "[build]\ntarget = \"host-tuple\"\n[target." + host_ +
                            "]\nrunner = [\"tools/run.sh\", \"--tag\", \"include table\"]\n"}},
       "",
       95},
      {"cfg under build.rustflags",
       "[build]\nrustflags = [\"--cfg\", \"tw_ci\"]\n[target.'cfg(tw_ci)']\nrunner = \"" + script_ +
           " --tag rustflags\"\n",
       {{"EXPECT_TAG", "rustflags"}}},
      {"cfg under RUSTFLAGS, host-tuple",
       "[target.'cfg(tw_ci)']\nrunner = \"" + script_ + " --tag env-flags\"\n",
       {{"EXPECT_TAG", "env-flags"}, {"RUSTFLAGS", "--cfg tw_ci"}},
       {},
       "host-tuple",
       95},
  });
}

// cargo's `[env]` table may set the runner variable beside a runner list in
// the files (where cargo before 1.86 needs that variable for tarnwick's
// runner): the tests get its value as under cargo test, as a string, a
// relative path, or forced over the user's own variable.
TEST_F(UserRunner, EnvTableValuesOfTheRunnerVariableReachTheTests) {
  const std::string list = "[target." + host_ + "]\nrunner = [\"" + script_ +
                           "\", \"--tag\", \"list\"]\n[env]\n" + runner_variable(host_) + " = ";
  expect_each_form_as_cargo_test({
      {"string", list + "\"from the table\"\n", {{"EXPECT_TAG", "list"}}},
      {"relative",
       list + "{ value = \"tools/none\", relative = true }\n",
       {{"EXPECT_TAG", "list"}}},
      {"forced",
       list + "{ value = \"forced\", force = true }\n",
       {{"EXPECT_TAG", "user"}, {runner_variable(host_), script_ + " --tag user"}}},
  });
}

}  // namespace
}  // namespace tarnwick::e2e
