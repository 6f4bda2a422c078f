#include "test_runner/target_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/cargo_version.h"
#include "../common/temp_crate.h"
#include "base/text_lines.h"
#include "exec/toolchain.h"
#include "platform/file_status.h"
#include "test_runner/cargo_settings.h"
#include "test_runner/cargo_version.h"
#include "test_runner/cfg_expr.h"
#include "test_runner/runner_probes.h"
#include "test_runner/runner_slot.h"

namespace tarnwick {
namespace {

using testing::cargo_minor_version;
using testing::TempDir;
using Runner = std::vector<std::string>;

const std::vector<CfgEntry> kLinuxCfg =
    parse_rustc_cfg("debug_assertions\nunix\ntarget_os=\"linux\"\ntarget_feature=\"sse2\"\n");

bool holds(const std::string& expression) {
  Result<bool> value = cfg_matches(expression, kLinuxCfg);
  EXPECT_TRUE(value.ok()) << expression << ": " << error_text(value.error());
  return value.ok() && *value;
}

TEST(CfgMatches, EvaluatesPredicatesAsCargoDoes) {
  EXPECT_TRUE(holds("cfg(unix)"));
  EXPECT_FALSE(holds("cfg(windows)"));
  EXPECT_TRUE(holds("cfg(target_os = \"linux\")"));
  EXPECT_TRUE(holds("cfg( target_os=\"linux\" )"));
  EXPECT_FALSE(holds("cfg(target_os = \"macos\")"));
  EXPECT_FALSE(holds("cfg(target_os)"));  // a bare name never matches a keyed value
  EXPECT_FALSE(holds("cfg(unix = \"\")"));
  EXPECT_TRUE(holds("cfg(all())"));
  EXPECT_FALSE(holds("cfg(any())"));
  EXPECT_TRUE(holds("cfg(all(unix, target_feature = \"sse2\",))"));
  EXPECT_FALSE(holds("cfg(any(windows, not(unix),))"));
  EXPECT_TRUE(holds("cfg(not(any(windows, target_os = \"macos\")))"));
  EXPECT_TRUE(holds("cfg(true)"));
  EXPECT_FALSE(holds("cfg(r#true)"));  // a raw identifier names a cfg, not the literal
  EXPECT_TRUE(holds("cfg(not(r#windows))"));
}

TEST(CfgMatches, MalformedExpressionIsAnErrorNamingIt) {
  for (std::string expression :
       {"cfg()", "cfg(unix,)", "cfg(not(unix,))", "cfg(not())", "cfg(any(,))", "cfg(all(unix,,))",
        "cfg(any(unix windows))", "cfg(target_os = linux)", "cfg(foo = \"a\\\"b\")",
        "cfg(foo = \"open)", "cfg(all)", "cfg(unix", "cfg(unix) x", "cfg(1abc)"}) {
    Result<bool> value = cfg_matches(expression, kLinuxCfg);
    ASSERT_FALSE(value.ok()) << expression;
    EXPECT_NE(error_text(value.error()).find(expression), std::string::npos)
        << error_text(value.error());
  }
}

// cargo 1.95's form: a key holding `"` in a literal string, multi-line
// strings, " # " inside a value and inside a path, scalars, an empty list,
// a key with an empty part (an `[env]` entry named "").
const char* kOrigins195 = R"o(build.jobs = 4 # /w/.cargo/config.toml
env. = "5" # /w/.cargo/config.toml
build.rustflags = [
]
target.'cfg(target_os = "linux")'.runner = [
    'a"b # c', # /w/.cargo/config.toml
    """both'"""", # /w/sp # ace/.cargo/ci.toml
    """
nl
x""", # /w/.cargo/config.toml
    "tab\tx", # environment variable `CARGO_TARGET_X_RUNNER`
]
target."cfg(tw_ci)".runner = "run # it" # /w/a/.cargo/config.toml
# The following environment variables may affect the loaded values.
# CARGO_HOME=/w/home
)o";

// cargo 1.65's form of the same key: a basic string with escapes.
const char* kOrigins165 = R"o(target."cfg(target_os = \"linux\")".runner = [
    "a\"b # c", # /old/.cargo/config
]
)o";

TEST(ReadOrigins, NamesTheFileOfEachElementInEitherForm) {
  using Origins = std::vector<std::string>;
  const ConfigKey linux_runner = {"target", "cfg(target_os = \"linux\")", "runner"};
  auto origins = read_origins(kOrigins195, linux_runner);
  ASSERT_TRUE(origins.ok()) << error_text(origins.error());
  EXPECT_EQ(*origins,
            (Origins{"/w/.cargo/config.toml", "/w/sp # ace/.cargo/ci.toml", "/w/.cargo/config.toml",
                     "environment variable `CARGO_TARGET_X_RUNNER`"}));
  origins = read_origins(kOrigins195, {"target", "cfg(tw_ci)", "runner"});
  ASSERT_TRUE(origins.ok()) << error_text(origins.error());
  EXPECT_EQ(*origins, (Origins{"/w/a/.cargo/config.toml"}));
  origins = read_origins(kOrigins195, {"build", "rustflags"});
  ASSERT_TRUE(origins.ok() && origins->empty());
  origins = read_origins(kOrigins195, {"target", "cfg(unix)", "runner"});
  ASSERT_TRUE(origins.ok() && origins->empty());  // not set

  origins = read_origins(kOrigins165, linux_runner);
  ASSERT_TRUE(origins.ok()) << error_text(origins.error());
  EXPECT_EQ(*origins, (Origins{"/old/.cargo/config"}));

  for (const char* broken : {"target.x.runner = \"open # /a\n", "key without value\n",
                             "target.x.runner = [\n    \"a\" /a\n]\n"}) {
    origins = read_origins(broken, {"target", "x", "runner"});
    ASSERT_TRUE(origins.ok()) << broken;
    EXPECT_TRUE(origins->empty()) << broken;
  }
}

// A wrapper around cargo may print lines of its own, before the entries,
// between them and amid a list's elements; none hides an entry.
TEST(ReadOrigins, PassesOverLinesNotInCargosForm) {
  const char* text =
      "wrapper: asking cargo\n"
      "target.x.runner = [\n    \"a\", # /w/one.toml\nwrapper: still here\n"
      "    \"b\", # /w/two.toml\n]\n"
      "key without value\n"
      "target.y.runner = \"r\" # /w/y.toml\n";
  auto origins = read_origins(text, {"target", "x", "runner"});
  ASSERT_TRUE(origins.ok());
  EXPECT_EQ(*origins, (std::vector<std::string>{"/w/one.toml", "/w/two.toml"}));
  origins = read_origins(text, {"target", "y", "runner"});
  ASSERT_TRUE(origins.ok());
  EXPECT_EQ(*origins, (std::vector<std::string>{"/w/y.toml"}));

  auto settings = CargoSettings::from_values("wrapper: {not json\n{\"build\":{\"jobs\":4}}\r\n");
  ASSERT_TRUE(settings.ok());
  EXPECT_FALSE(CargoSettings::from_values("wrapper: refused\n").ok());
  // A wrapper's own object beside cargo's: neither can be trusted.
  EXPECT_FALSE(CargoSettings::from_values("{\"target\":{}}\n{\"build\":{}}\n").ok());
}

// The query of cargo's configuration runs with RUSTC_BOOTSTRAP=1: it keeps
// the unstable variables only where the build's cargo reads them too.
TEST(ConfigQueryEnv, KeepsUnstableVariablesOnlyWhereTheBuildsCargoReadsThem) {
  const ChildEnv env = {{"CARGO_UNSTABLE_MTIME_ON_USE", "maybe"}, {"PATH", "/bin"}};
  CargoVersion stable{1, 95, false};
  CargoVersion nightly{1, 97, true};
  EXPECT_FALSE(config_query_env(env, stable).contains("CARGO_UNSTABLE_MTIME_ON_USE"));
  EXPECT_TRUE(config_query_env(env, stable).contains("PATH"));
  EXPECT_TRUE(config_query_env(env, nightly).contains("CARGO_UNSTABLE_MTIME_ON_USE"));
  EXPECT_TRUE(config_query_env(env, std::nullopt).contains("CARGO_UNSTABLE_MTIME_ON_USE"));
  ChildEnv bootstrapped = env;
  bootstrapped["RUSTC_BOOTSTRAP"] = "1";
  EXPECT_TRUE(config_query_env(bootstrapped, stable).contains("CARGO_UNSTABLE_MTIME_ON_USE"));
  bootstrapped["RUSTC_BOOTSTRAP"] = "mycrate";  // a crate list makes no cargo a nightly
  EXPECT_FALSE(config_query_env(bootstrapped, stable).contains("CARGO_UNSTABLE_MTIME_ON_USE"));
}

std::string test_bin(const std::string& name) {
  return std::string(TARNWICK_TEST_BIN_DIR) + "/" + name;
}

/// A crate folder inside an outer folder, a CARGO_HOME beside them, the real
/// cargo to read the configuration, and fake_cargo as rustc: it reports the
/// host and the cfg of a Linux target, and logs each run's arguments.
class FindTargetRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cargo_minor_version()) GTEST_SKIP() << "cargo not installed";
    root_ = platform::real_path(dir_.path()).value_or(dir_.path());
    dir_.write("outer/crate/Cargo.toml", "");
    dir_.write("rustc/script",
               "out host: x86_64-unknown-linux-gnu\nout unix\nout target_os=\"linux\"\n"
               "env RUSTUP_TOOLCHAIN\n");
    env_ = {{"CARGO_HOME", root_ + "/home"},
            {"RUSTC", test_bin("fake_cargo")},
            {"FAKE_CARGO_DIR", root_ + "/rustc"}};
    for (const char* name : {"PATH", "HOME", "RUSTUP_HOME"}) {
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
  }
  Result<std::vector<TargetRunner>> find(const std::vector<std::string>& targets = {},
                                         const std::string& cwd = "outer/crate") {
    return find_target_runners(at(cwd), env_, toolchain_, targets, StepBudget{});
  }
  /// The runner of the only target.
  Runner runner(const std::string& cwd = "outer/crate") {
    auto found = find({}, cwd);
    EXPECT_TRUE(found.ok()) << error_text(found.error());
    if (!found.ok() || found->size() != 1) return {"(not one target)"};
    return found->front().user_runner;
  }
  std::string error() {
    auto found = find();
    return found.ok() ? "(no error)" : error_text(found.error());
  }
  /// The arguments of each rustc run so far.
  std::vector<std::string> rustc_calls() {
    std::vector<std::string> calls;
    std::string log = rustc_log();
    for (std::string_view line : split_lines(log)) {
      if (!line.starts_with("RUSTUP_TOOLCHAIN"))
        calls.emplace_back(line.substr(line.find(' ') + 1));
    }
    return calls;
  }
  /// The rustc runs with the RUSTUP_TOOLCHAIN each saw.
  std::string rustc_log() { return testing::read_file(root_ + "/rustc/calls"); }
  void write(const std::string& relative, const std::string& text) { dir_.write(relative, text); }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  TempDir dir_;
  std::string root_;
  ChildEnv env_;
  std::optional<std::string> toolchain_;
};

const char* kLinux = "[target.x86_64-unknown-linux-gnu]\n";

TEST_F(FindTargetRunners, NearerFileWinsAndPathsStartAboveItsCargoFolder) {
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = [\"tools/run\", \"-o\"]\n");
  EXPECT_EQ(runner(), (Runner{at("outer/tools/run"), "-o"}));
  write("outer/crate/.cargo/config.toml", std::string(kLinux) + "runner = [\"qemu\", \"a b\"]\n");
  // cargo 1.95 takes the nearer file's array; cargo 1.65 joins the arrays of
  // both files and runs the joined runner, which is then the one.
  const bool joins = testing::cargo_older_than(66);
  Runner outer_words = {"tools/run", "-o"};
  Runner nearer = {"qemu", "a b"};
  if (joins) nearer.insert(nearer.end(), outer_words.begin(), outer_words.end());
  EXPECT_EQ(runner(), nearer);
  // The old name wins over config.toml in one folder.
  write("outer/crate/.cargo/config", std::string(kLinux) + "runner = [\"/abs/run\"]\n");
  Runner old_name = {"/abs/run"};
  if (joins) old_name.insert(old_name.end(), outer_words.begin(), outer_words.end());
  EXPECT_EQ(runner(), old_name);
}

TEST(ParseCargoVersion, ReadsReleaseAndChannel) {
  auto stable = parse_cargo_version("cargo 1.95.0 (f2d3ce0bd 2026-03-21)\n");
  ASSERT_TRUE(stable);
  EXPECT_TRUE(stable->at_least(1, 95) && !stable->at_least(1, 96) && !stable->nightly);
  auto nightly = parse_cargo_version("cargo 1.97.0-nightly (4d1f98451 2026-05-15)");
  ASSERT_TRUE(nightly);
  EXPECT_TRUE(nightly->nightly && nightly->minor == 97);
  auto debian = parse_cargo_version("cargo 1.65.0\n");
  ASSERT_TRUE(debian);
  EXPECT_TRUE(!debian->at_least(1, 86) && !debian->nightly);
  EXPECT_FALSE(parse_cargo_version("error: no such command"));
  EXPECT_FALSE(parse_cargo_version("cargo x.1"));
}

// A wrapper around cargo may print lines of its own around cargo's; two
// versions leave the version unknown.
TEST(ParseCargoVersion, ReadsTheLineThatNamesCargo) {
  auto wrapped = parse_cargo_version(
      "wrapper: using cargo from /opt\r\ncargo 1.95.0 (f2d3ce0bd 2026-03-21)\r\ncargo-wrapper "
      "0.2\n");
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->at_least(kCommandLineRunnerWins) && !wrapped->nightly);
  EXPECT_TRUE(parse_cargo_version("cargo 1.65.0\ncargo 1.65.0 (again)\n"));
  EXPECT_FALSE(parse_cargo_version("cargo 1.65.0\ncargo 1.95.0\n"));
  EXPECT_FALSE(parse_cargo_version("wrapper: cargo 1.95.0\ncargo is fine\n"));
}

// Where tarnwick's runner goes depends on what this cargo lets a command
// line setting override.
TEST_F(FindTargetRunners, RunnerSlotIsWhatThisCargoLetsWin) {
  using Slot = TargetRunner::Slot;
  auto slot = [this] {
    auto found = find();
    EXPECT_TRUE(found.ok()) << error_text(found.error());
    return found.ok() && found->size() == 1 ? found->front().slot : Slot::Variable;
  };
  const bool replaces_lists = !testing::cargo_older_than(86);
  const bool command_line_wins = !testing::cargo_older_than(93);
  EXPECT_EQ(slot(), Slot::ConfigList);
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = \"near\"\n");
  EXPECT_EQ(slot(), Slot::ConfigString);
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = [\"near\"]\n");
  EXPECT_EQ(slot(), replaces_lists ? Slot::ConfigList : Slot::Variable);
  env_["CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER"] = "mine";
  EXPECT_EQ(slot(), command_line_wins ? Slot::ConfigList : Slot::Variable);
}

TEST_F(FindTargetRunners, WalkUpTheRealPathThenCargoHome) {
  write("home/config.toml", std::string(kLinux) + "runner = \"bin/run  -v\"\n");
  EXPECT_EQ(runner(), (Runner{at("bin/run"), "-v"}));
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = \"near\"\n");
  EXPECT_EQ(runner(), (Runner{"near"}));
  // cargo's working directory has its links resolved.
  write("side/.cargo/config.toml", std::string(kLinux) + "runner = \"wrong\"\n");
  std::filesystem::create_directory_symlink(at("outer/crate"), at("side/crate"));
  EXPECT_EQ(runner("side/crate"), (Runner{"near"}));
}

TEST_F(FindTargetRunners, VariableWinsAndStartsAtTheWorkingDirectory) {
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = \"from-config\"\n");
  env_["CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER"] = " tools/run \t-x ";
  auto found = find();
  ASSERT_TRUE(found.ok()) << error_text(found.error());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().variable, "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER");
  EXPECT_EQ(found->front().variable_value, " tools/run \t-x ");
  EXPECT_EQ(found->front().user_runner, (Runner{at("outer/crate/tools/run"), "-x"}));
  env_["CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER"] = "  ";
  // cargo before 1.86 passes a variable of no words over for the files' runner.
  if (testing::cargo_older_than(86))
    EXPECT_EQ(runner(), (Runner{"from-config"}));
  else
    EXPECT_NE(error().find("runner is empty"), std::string::npos) << error();
}

TEST_F(FindTargetRunners, TripleBeatsCfgAndOnlyOneCfgMayMatch) {
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = \"by-name\"\n");
  write("outer/crate/.cargo/config.toml",
        "[target.'cfg(unix)']\nrunner = \"by-cfg\"\n[target.'cfg(windows)']\nrunner = \"no\"\n"
        "[target.'cfg(foo bar)']\nrunner = \"malformed, so cargo passes over it\"\n");
  EXPECT_EQ(runner(), (Runner{"by-name"}));
  EXPECT_EQ(rustc_calls(), (std::vector<std::string>{"-vV"}));

  write("outer/.cargo/config.toml", "[target.'cfg(target_os = \"linux\")']\nrunner = \"also\"\n");
  EXPECT_NE(error().find("several"), std::string::npos) << error();
  write("outer/.cargo/config.toml", "[target.'cfg(unix)']\nrunner = \"farther\"\n");
  EXPECT_EQ(runner(), (Runner{"by-cfg"}));  // one key in two files is one setting
  EXPECT_EQ(rustc_calls().back(), "--print cfg --target x86_64-unknown-linux-gnu");
}

TEST_F(FindTargetRunners, TargetsFromCallThenVariableThenConfigThenHost) {
  auto names = [&](const std::vector<std::string>& selection = {}) {
    std::vector<std::string> triples;
    auto found = find(selection);
    EXPECT_TRUE(found.ok()) << error_text(found.error());
    if (found.ok())
      for (const TargetRunner& target : *found) triples.push_back(target.triple);
    return triples;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"x86_64-unknown-linux-gnu"}));
  EXPECT_EQ(rustc_calls(), (std::vector<std::string>{"-vV"}));

  write("outer/.cargo/config.toml", "[build]\ntarget = \"from-config\"\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"from-config"}));
  env_["CARGO_BUILD_TARGET"] = "from-env";
  EXPECT_EQ(names(), (std::vector<std::string>{"from-env"}));
  // cargo joins the lists of every file (in an order of its own choosing)
  // and the variable's words; a JSON file is named by its stem.
  write("outer/.cargo/config.toml", "[build]\ntarget = [\"a\"]\n");
  write("outer/crate/.cargo/config.toml", "[build]\ntarget = [\"b\", \"specs/c.d.json\"]\n");
  std::vector<std::string> joined = names();
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, (std::vector<std::string>{"a", "b", "c.d", "from-env"}));
  EXPECT_EQ(rustc_calls().size(), 1u);  // only when nothing named a target

  // host-tuple is the host, wherever it is named.
  auto found = find({"specs/my.board.json", "aarch64-unknown-linux-gnu", "host-tuple"});
  ASSERT_TRUE(found.ok()) << error_text(found.error());
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].triple, "my.board");
  EXPECT_EQ((*found)[0].variable, "CARGO_TARGET_MY_BOARD_RUNNER");
  EXPECT_EQ((*found)[1].variable, "CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_RUNNER");
  EXPECT_EQ((*found)[2].variable, "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER");
  env_["CARGO_BUILD_TARGET"] = "host-tuple";
  std::filesystem::remove(at("outer/crate/.cargo/config.toml"));
  write("outer/.cargo/config.toml", "[build]\ntarget = \"host-tuple\"\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"x86_64-unknown-linux-gnu"}));
  env_.erase("CARGO_BUILD_TARGET");
  EXPECT_EQ(names(), (std::vector<std::string>{"x86_64-unknown-linux-gnu"}));
}

TEST_F(FindTargetRunners, ToolchainReachesCargoAndRustc) {
  if (resolve_toolchain_program("cargo", "CARGO").source != CargoSource::RustupProxy)
    GTEST_SKIP() << "cargo is not rustup's";
  toolchain_ = "+stable";
  write("outer/.cargo/config.toml", "[target.'cfg(unix)']\nrunner = \"by-cfg\"\n");
  if (error().find("is not installed") != std::string::npos)
    GTEST_SKIP() << "no stable toolchain: " << error();
  EXPECT_EQ(runner(), (Runner{"by-cfg"}));
  EXPECT_NE(rustc_log().find("RUSTUP_TOOLCHAIN=stable"), std::string::npos) << rustc_log();
}

TEST_F(FindTargetRunners, CfgIsAskedWithTheRustflagsCargoPasses) {
  auto cfg_flags = [&] {
    std::filesystem::remove(at("rustc/calls"));
    EXPECT_EQ(runner(), (Runner{"by-cfg"}));
    std::vector<std::string> flags;  // after `--print cfg --target x86_64-unknown-linux-gnu`
    for (const std::string& call : rustc_calls())
      if (call.starts_with("--print")) flags.push_back(call.substr(call.find("gnu") + 3));
    return flags;
  };
  write("outer/.cargo/config.toml",
        "[target.'cfg(unix)']\nrunner = \"by-cfg\"\n[build]\nrustflags = [\"--cfg\", \"b\"]\n");
  env_["CARGO_BUILD_RUSTFLAGS"] = "--cfg e";
  EXPECT_EQ(cfg_flags(), (std::vector<std::string>{" --cfg b --cfg e"}));
  write("outer/crate/.cargo/config.toml",
        std::string(kLinux) +
            "rustflags = \"--cfg t\"\n[target.'cfg(unix)']\nrustflags = "
            "[\"--cfg\", \"u\"]\n[target.'cfg(windows)']\nrustflags = \"-w\"\n");
  // From cargo 1.66 the cfg-keyed flags join once the cfg is known, so
  // rustc is asked again.
  const std::vector<std::string> asked_again = {" --cfg t", " --cfg t --cfg u"};
  EXPECT_EQ(cfg_flags(),
            testing::cargo_older_than(66) ? std::vector<std::string>{" --cfg t"} : asked_again);
  env_["RUSTFLAGS"] = " --cfg  r ";
  EXPECT_EQ(cfg_flags(), (std::vector<std::string>{" --cfg r"}));
  env_["CARGO_ENCODED_RUSTFLAGS"] = "--cfg\x1fx y";
  EXPECT_EQ(cfg_flags(), (std::vector<std::string>{" --cfg x y"}));
  env_["CARGO_ENCODED_RUSTFLAGS"] = "";
  EXPECT_EQ(cfg_flags(), (std::vector<std::string>{""}));
}

TEST_F(FindTargetRunners, CfgIsAskedThroughTheRustcWrappers) {
  for (const char* wrapper : {"outer/tools/wrap", "inner-wrap"}) {
    // Each says it was there, as a cfg name, then runs what it was given.
    write(wrapper, std::string("#!/bin/sh\necho ") + (wrapper[0] == 'o' ? "outer" : "inner") +
                       "\nexec \"$@\"\n");
    std::filesystem::permissions(at(wrapper), std::filesystem::perms::owner_all);
  }
  write("outer/.cargo/config.toml",
        "[build]\nrustc-wrapper = \"tools/wrap\"\n"
        "[target.'cfg(all(outer, inner))']\nrunner = \"both\"\n"
        "[target.'cfg(all(outer, not(inner)))']\nrunner = \"outer\"\n"
        "[target.'cfg(not(outer))']\nrunner = \"unwrapped\"\n");
  EXPECT_EQ(runner(), (Runner{"outer"}));
  env_["RUSTC_WORKSPACE_WRAPPER"] = at("inner-wrap");
  EXPECT_EQ(runner(), (Runner{"both"}));
  env_["RUSTC_WRAPPER"] = "";  // set but empty: no wrapper
  EXPECT_EQ(runner(), (Runner{"unwrapped"}));
}

// rustc is the one cargo runs: RUSTC, else build.rustc (its variable over
// the files, a relative path starting above the .cargo folder), else PATH's.
TEST_F(FindTargetRunners, RustcIsTheOneCargoRuns) {
  for (const char* name : {"configured", "variable"}) {
    write(std::string("outer/tools/") + name, std::string("#!/bin/sh\necho ") + name + "\nexec " +
                                                  test_bin("fake_cargo") + " \"$@\"\n");
    std::filesystem::permissions(at(std::string("outer/tools/") + name),
                                 std::filesystem::perms::owner_all);
  }
  write("outer/.cargo/config.toml",
        "[build]\nrustc = \"tools/configured\"\n"
        "[target.'cfg(configured)']\nrunner = \"by-file\"\n"
        "[target.'cfg(variable)']\nrunner = \"by-variable\"\n"
        "[target.'cfg(not(any(configured, variable)))']\nrunner = \"by-rustc\"\n");
  EXPECT_EQ(runner(), (Runner{"by-rustc"}));
  env_.erase("RUSTC");
  EXPECT_EQ(runner(), (Runner{"by-file"}));
  env_["CARGO_BUILD_RUSTC"] = at("outer/tools/variable");
  EXPECT_EQ(runner(), (Runner{"by-variable"}));
}

// A cfg runner that only a cfg-keyed rustflags entry makes match: cargo
// 1.66 and later run the tests through it, 1.65 runs them bare.
TEST_F(FindTargetRunners, CfgKeyedRustflagsSelectARunnerFromCargo166On) {
  env_.erase("RUSTC");  // the real rustc prints the --cfg it is given
  write("outer/.cargo/config.toml",
        "[target.'cfg(unix)']\nrustflags = [\"--cfg\", \"extra\"]\n"
        "[target.'cfg(extra)']\nrunner = \"late\"\n");
  EXPECT_EQ(runner(), testing::cargo_older_than(66) ? Runner{} : Runner{"late"});
  std::string real = resolve_toolchain_program("cargo", "CARGO").path;
  const char* given = std::getenv("CARGO");
  const std::optional<std::string> cargo_before =
      given ? std::optional<std::string>(given) : std::nullopt;
  write("old/cargo", "#!/bin/sh\nif [ \"$1\" = -V ]; then echo 'cargo 1.65.0'; exit 0; fi\nexec " +
                         real + " \"$@\"\n");
  std::filesystem::permissions(at("old/cargo"), std::filesystem::perms::owner_all);
  ::setenv("CARGO", at("old/cargo").c_str(), 1);
  EXPECT_EQ(runner(), Runner{});
  if (cargo_before)
    ::setenv("CARGO", cargo_before->c_str(), 1);
  else
    ::unsetenv("CARGO");
}

// A runner variable of no words: cargo before 1.86 runs the files' runner,
// a newer or unknown one refuses the variable, as every cargo does where
// the files set no runner for the target.
TEST_F(FindTargetRunners, AnEmptyRunnerVariableYieldsToTheFilesBefore186) {
  const std::string real = resolve_toolchain_program("cargo", "CARGO").path;
  const char* given = std::getenv("CARGO");
  const std::optional<std::string> cargo_before =
      given ? std::optional<std::string>(given) : std::nullopt;
  auto with_cargo = [&](const char* version) {
    std::string file = std::string("v") + version + "/cargo";
    write(file, "#!/bin/sh\n[ \"$1\" = -V ] && { echo 'cargo " + std::string(version) +
                    "'; exit 0; }\nexec " + real + " \"$@\"\n");
    std::filesystem::permissions(at(file), std::filesystem::perms::owner_all);
    ::setenv("CARGO", at(file).c_str(), 1);
  };
  env_["CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER"] = " \t";
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = [\"by-file\", \"-x\"]\n");
  with_cargo("1.85.1");
  EXPECT_EQ(runner(), (Runner{"by-file", "-x"}));
  with_cargo("1.86.0");
  EXPECT_NE(error().find("RUNNER: the runner is empty"), std::string::npos) << error();
  with_cargo("1.65.0");
  write("outer/.cargo/config.toml", "[target.'cfg(unix)']\nrunner = \"by-cfg\"\n");
  EXPECT_NE(error().find("RUNNER: the runner is empty"), std::string::npos) << error();
  if (cargo_before)
    ::setenv("CARGO", cargo_before->c_str(), 1);
  else
    ::unsetenv("CARGO");
}

// Where tarnwick's runner is in the variable, cargo's own `[env]` forcing
// carries what plain cargo gives the processes it starts, where it can;
// the runner puts the value back for the tests.
TEST(VariableForProcesses, ForcesWhatPlainCargoGivesWhereCargoCan) {
  using Entry = CargoSettings::EnvEntry;
  using Args = std::vector<std::string>;
  const std::string key = "env.\"CARGO_TARGET_T_RUNNER\"";
  TargetRunner target{"t", "CARGO_TARGET_T_RUNNER", {}, "run \"x\""};
  VariableForProcesses given = variable_for_processes(target);
  EXPECT_EQ(given.config_args, (Args{"--config", key + ".value=\"run \\\"x\\\"\"", "--config",
                                     key + ".force=true", "--config", key + ".relative=false"}));
  EXPECT_TRUE(given.put_back && given.value == "run \"x\"");

  target.variable_value.reset();
  target.env_entry = Entry{false, false, "from the files"};  // a string takes no `force`
  given = variable_for_processes(target);
  EXPECT_TRUE(given.config_args.empty() && given.put_back && given.value == "from the files");
  target.env_entry = Entry{true, false, "tools/x"};  // cargo resolves a table's value itself
  given = variable_for_processes(target);
  EXPECT_EQ(given.config_args, (Args{"--config", key + ".force=true"}));
  EXPECT_FALSE(given.put_back);
  target.variable_value = "user";
  target.env_entry = Entry{true, true, "forced"};
  given = variable_for_processes(target);
  EXPECT_TRUE(given.config_args.empty() && !given.put_back);
}

TEST_F(FindTargetRunners, RefusesWhatCargoRefuses) {
  write("outer/.cargo/config.toml", "[target.x86_64-unknown-linux-gnu\nrunner = 1\n");
  EXPECT_NE(error().find(at("outer/.cargo/config.toml")), std::string::npos) << error();
  EXPECT_NE(error().find("error:"), std::string::npos) << error();  // cargo's own message

  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = 5\n");
  EXPECT_NE(error().find("must be a string or an array"), std::string::npos) << error();
  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = []\n");
  EXPECT_NE(error().find("runner is empty"), std::string::npos) << error();

  write("outer/.cargo/config.toml", std::string(kLinux) + "runner = [\"far\"]\n");
  write("outer/crate/.cargo/config.toml", std::string(kLinux) + "runner = \"near\"\n");
  EXPECT_NE(error().find("failed to merge"), std::string::npos) << error();
}

TEST(FindTargetRunnersReal, RustcEvaluatesCfgWithTheBuildsRustflags) {
  TempDir dir;
  dir.write(".cargo/config.toml",
            "[build]\nrustflags = [\"--cfg\", \"tw_ci\"]\n"
            "[target.'cfg(tw_ci)']\nrunner = [\"./run\", \"--real\"]\n");
  ChildEnv env = build_child_env();
  std::erase_if(env, [](const auto& entry) {
    return entry.first.starts_with("CARGO_TARGET_") || entry.first.ends_with("RUSTFLAGS");
  });
  env.erase("CARGO_BUILD_TARGET");
  env["CARGO_HOME"] = dir.path() + "/no-home";
  auto found = find_target_runners(dir.path(), env, std::nullopt, {}, StepBudget{});
  if (!found.ok() && error_text(found.error()).find("cannot run") != std::string::npos)
    GTEST_SKIP() << "cargo or rustc not installed: " << error_text(found.error());
  ASSERT_TRUE(found.ok()) << error_text(found.error());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_NE(found->front().triple.find('-'), std::string::npos) << found->front().triple;
  std::string real_dir = platform::real_path(dir.path()).value_or(dir.path());
  EXPECT_EQ(found->front().user_runner, (Runner{real_dir + "/./run", "--real"}));
}

}  // namespace
}  // namespace tarnwick
