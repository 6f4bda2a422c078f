/*
 * Tests the checks handle_tool_call makes before dispatch: refusing unknown parameters with hints
 * or did-you-mean suggestions, searching upward from working_dir for Cargo.toml, taking
 * working_directory as an alias, and validating env. After these, dispatch_tool refuses unknown
 * tool names. kReachedDispatch marks a call that passed every earlier check, because cargo_update
 * with precise but no package fails in dispatch without running cargo. InDirectory moves the
 * process's current directory for the relative-path cases, and the progress-total and diagnostic
 * tests script a hanging FakeCargo to show their time limits stop it.
 */
#include "tools/front_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../common/temp_crate.h"
#include "base/call_context.h"
#include "base/path_text.h"
#include "invoke_test_support.h"
#include "tools/diagnostic_tool.h"
#include "tools/dispatch.h"
#include "tools/progress_total.h"

namespace tarnwick {
namespace {

using tarnwick::testing::TempDir;

/// The failure text of `outcome`, or a marker when it did not fail.
std::string failure_text(const ToolOutcome& outcome) {
  // Turns a failure into its message text, so each test can compare a whole message as one string.
  if (const ToolFailed* failed = std::get_if<ToolFailed>(&outcome))
    return error_text(failed->error);
  return "<not a failure>";
}

std::string call(std::string_view tool, const json& arguments) {
  // The calls go through without a progress sink and with a fresh cancel flag that is never set.
  return failure_text(handle_tool_call(tool, arguments, nullptr, make_cancel_flag()));
}

/// Fails in dispatch, after every front-end check passed, without running cargo.
const std::string kReachedDispatch =
    "`precise` requires `package` \u2014 specify the crate name to pin";

/// Runs the test body inside `dir` as the process's current directory.
class InDirectory {
 public:
  // The current directory is process-wide, so it changes for the whole program until the
  // destructor puts the saved one back.
  explicit InDirectory(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// The expected refusal text; when the directory was defaulted, a sentence explains that it fell
// back to the server's own working directory.
std::string not_found(const std::string& tool, const std::string& dir, bool defaulted) {
  return tool + ": no `Cargo.toml` found in `" + dir + "` or any parent directory." +
         (defaulted
              ? " `working_dir` was not provided, so it defaulted to the tarnwick server's own "
                "working directory (typically not your project)."
              : "") +
         " Pass `working_dir` set to the absolute path of your workspace root (the directory "
         "containing Cargo.toml), or pass `manifest_path`.";
}

TEST(ParamRegistry, HoldsEveryToolWithItsDeclaredNames) {
  const ParamRegistry& registry = tool_param_registry();
  // The registry holds 19 tools and is built once: each call returns the same object.
  EXPECT_EQ(registry.size(), 19u);
  EXPECT_EQ(registry.at("cargo_update"),
            (std::unordered_set<std::string>{"env", "package", "precise", "working_dir"}));
  EXPECT_EQ(&registry, &tool_param_registry());
}

TEST(UnknownParameters, HeadHintsSuggestionsAndTail) {
  // Plural head in byte order, a null value still collected, one did-you-mean line.
  EXPECT_EQ(call("cargo_update", {{"zzz", nullptr}, {"pakage", "x"}}),
            "cargo_update: unknown parameters `pakage`, `zzz`.\n"
            "  - `pakage`: did you mean `package`?\n"
            "  Valid parameters: env, package, precise, working_dir.");
  // The key differs from `package` only in case, and that counts as distance 1, so a suggestion is
  // still made.
  EXPECT_EQ(call("cargo_update", {{"Package", "x"}}),
            "cargo_update: unknown parameter `Package`.\n"
            "  - `Package`: did you mean `package`?\n"
            "  Valid parameters: env, package, precise, working_dir.");
  // The hint belongs to the nextest tools only.
  std::string nextest = call("cargo_nextest_list", {{"jobs", 2}});
  // A tool-specific hint takes the place of the did-you-mean line, and it appears before the list
  // of valid names.
  EXPECT_TRUE(
      nextest.starts_with("cargo_nextest_list: unknown parameter `jobs`.\n  - `jobs`: nextest "
                          "splits cargo-test's `jobs`: use "
                          "`build_jobs` for build parallelism or `test_threads` for test "
                          "parallelism.\n  Valid parameters: "
                          "all_features, all_targets,"))
      << nextest;
  EXPECT_EQ(nextest.find("did you mean"), std::string::npos);
  EXPECT_TRUE(nextest.ends_with(", working_dir, workspace."));
  // Off the nextest tools, `jobs` gets no hint, and with no near name it gets no suggestion
  // either.
  EXPECT_EQ(call("cargo_update", {{"jobs", 2}}),
            "cargo_update: unknown parameter `jobs`.\n  Valid parameters: env, package, precise, "
            "working_dir.");
  // `doc` has a hint only on cargo_nextest_run.
  EXPECT_EQ(
      call("cargo_nextest_run", {{"doc", true}}).find("  - `doc`: nextest cannot run doctests"),
      std::string("cargo_nextest_run: unknown parameter `doc`.\n").size());
  // The `doc` hint belongs only to cargo_nextest_run, so on the list tool the message has none.
  EXPECT_EQ(call("cargo_nextest_list", {{"doc", true}}).find("nextest cannot run doctests"),
            std::string::npos);
}

TEST(UnknownParameters, EveryHintTextIsExact) {
  // Returns the first hint line without its trailing newline, or an empty string when the message
  // has none.
  auto hint_line = [](std::string_view tool, const std::string& key) {
    std::string message = call(tool, {{key, 1}});
    size_t start = message.find("\n  - `");
    if (start == std::string::npos) return std::string();
    return message.substr(start + 1, message.find('\n', start + 1) - start - 1);
  };
  EXPECT_EQ(hint_line("cargo_nextest_run", "profile"),
            "  - `profile`: `profile` is ambiguous for nextest: use `cargo_profile` for the cargo "
            "build profile, or `nextest_profile` for the nextest config profile.");
  EXPECT_EQ(hint_line("cargo_nextest_list", "per_test_timeout_secs"),
            "  - `per_test_timeout_secs`: nextest has no per-test-timeout parameter here \u2014 "
            "configure `slow-timeout` / `terminate-after` in `.config/nextest.toml`, and use "
            "`timeout_secs` for an overall wall-clock cap.");
  EXPECT_EQ(hint_line("cargo_test", "filter_expr"),
            "  - `filter_expr`: `filter_expr` is nextest's filterset DSL, which has no "
            "`cargo_test` equivalent beyond `test_name` (substring) or `test_filter` (regex "
            "selection) \u2014 it cannot be mechanically translated.");
  EXPECT_EQ(hint_line("cargo_nextest_run", "doc"),
            "  - `doc`: nextest cannot run doctests; use `cargo_test` with `doc: true` for those.");
  EXPECT_EQ(hint_line("cargo_nextest_run", "jobs"),
            "  - `jobs`: nextest splits cargo-test's `jobs`: use `build_jobs` for build "
            "parallelism or `test_threads` for test parallelism.");
  // A name outside the catalogue is not checked at all: dispatch refuses it.
  EXPECT_EQ(call("cargo_bogus", {{"zzz", 1}}), "unknown tool: cargo_bogus");
}

TEST(UnknownParameters, DistanceThresholdGrowsWithKeyLength) {
  auto suggestion = [](std::string_view tool, const std::string& key) -> std::string {
    std::string message = call(tool, {{key, 1}});
    size_t at = message.find("did you mean `");
    if (at == std::string::npos) return "";
    at += 14;
    return message.substr(at, message.find('`', at) - at);
  };
  // The allowed distance grows with key length: 1 for 3 bytes, 2 for 4 or 5 bytes and 3 for 7
  // bytes, so "prec" (distance 3 at 4 bytes) is refused.
  EXPECT_EQ(suggestion("cargo_check", "lob"), "lib");           // 3 bytes: distance 1 allowed
  EXPECT_EQ(suggestion("cargo_check", "lxx"), "");              // 3 bytes: distance 2 refused
  EXPECT_EQ(suggestion("cargo_update", "preci"), "precise");    // 5 bytes: distance 2 allowed
  EXPECT_EQ(suggestion("cargo_update", "prec"), "");            // 4 bytes: distance 3 refused
  EXPECT_EQ(suggestion("cargo_update", "packxyz"), "package");  // 7 bytes: distance 3 allowed
  EXPECT_EQ(suggestion("cargo_update", "paxxxxx"), "");
  // "bine" is one edit away from both bin and bins; the first in name order wins.
  EXPECT_EQ(suggestion("cargo_check", "bine"), "bin");  // tie with `bins`: the first in name order
}

TEST(EditDistance, CountsCharactersNotBytes) {
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  // é is two bytes in UTF-8 but counts as a single edit, as do each of the two é removed below.
  EXPECT_EQ(edit_distance("caf\u00e9", "cafe"), 1u);
  EXPECT_EQ(edit_distance("\u00e9\u00e9", ""), 2u);
}

TEST(LexicalParent, DropsTheLastComponent) {
  // The parent is found lexically: a trailing slash or "." component is dropped, while interior
  // "." parts are kept; empty, "/" and "//" have no parent.
  EXPECT_EQ(lexical_parent("a/b"), "a");
  EXPECT_EQ(lexical_parent("a/b/"), "a");
  EXPECT_EQ(lexical_parent("a"), "");
  EXPECT_EQ(lexical_parent("./a"), ".");
  EXPECT_EQ(lexical_parent("."), "");
  EXPECT_EQ(lexical_parent("../x"), "..");
  EXPECT_EQ(lexical_parent("/a"), "/");
  EXPECT_EQ(lexical_parent("/srv//a/./"), "/srv");
  EXPECT_EQ(lexical_parent("wd/./reports/./out.json"), "wd/./reports");
  EXPECT_EQ(lexical_parent("/./a"), "/");
  EXPECT_EQ(lexical_parent("./."), "");
  EXPECT_EQ(lexical_parent(""), std::nullopt);
  EXPECT_EQ(lexical_parent("/"), std::nullopt);
  EXPECT_EQ(lexical_parent("//"), std::nullopt);
}

TEST(ManifestSearch, RefusesWhenNoFileIsFoundUpwards) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  // A directory named Cargo.toml is not taken as a manifest.
  std::filesystem::create_directories(dir / "Cargo.toml");  // a directory does not count
  EXPECT_EQ(call("cargo_update", {{"working_dir", dir / "a/b"}}),
            not_found("cargo_update", dir / "a/b", false));

  InDirectory inside(dir.path());
  // A relative working_dir is searched from the current directory but reported exactly as it was
  // given.
  EXPECT_EQ(call("cargo_update", {{"working_dir", "a/b"}}),
            not_found("cargo_update", "a/b", false));
  EXPECT_EQ(call("cargo_update", {{"working_dir", ""}}), not_found("cargo_update", "", false));
  std::string here = std::filesystem::current_path().string();
  // Arguments that are missing, a non-string working_dir, or arguments that are not an object all
  // default to the current directory, and the message says so.
  EXPECT_EQ(call("cargo_update", json::object()), not_found("cargo_update", here, true));
  EXPECT_EQ(call("cargo_update", {{"working_dir", 7}}), not_found("cargo_update", here, true));
  EXPECT_EQ(call("cargo_update", json::array()), not_found("cargo_update", here, true));

  // Tools that run no cargo, and a given manifest path, skip the search.
  EXPECT_EQ(call("cargo_setup", json::object()), "<not a failure>");
  // An empty manifest_path skips the search, so the refusal that follows does not mention
  // Cargo.toml.
  std::string refused_path = call("cargo_check", {{"manifest_path", ""}, {"output_path", "/abs"}});
  EXPECT_NE(refused_path, "<not a failure>");
  EXPECT_EQ(refused_path.find("Cargo.toml"), std::string::npos) << refused_path;
}

TEST(ManifestSearch, FindsTheFileInAParentOfARelativeDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  dir.write("Cargo.toml", "");
  InDirectory inside(dir.path());
  // Reaching dispatch shows the search found Cargo.toml two levels up, and also from an empty
  // working_dir.
  EXPECT_EQ(call("cargo_update", {{"working_dir", "a/b"}, {"precise", "1"}}), kReachedDispatch);
  EXPECT_EQ(call("cargo_update", {{"working_dir", ""}, {"precise", "1"}}), kReachedDispatch);
}

TEST(WorkingDirectoryAlias, StandsInForWorkingDir) {
  TempDir crate, empty;
  crate.write("Cargo.toml", "");
  // The alias alone is searched and reported just as working_dir would be.
  EXPECT_EQ(call("cargo_update", {{"working_directory", empty.path()}}),
            not_found("cargo_update", empty.path(), false));
  EXPECT_EQ(call("cargo_update", {{"working_directory", crate.path()}, {"precise", "1"}}),
            kReachedDispatch);
  // A non-null working_dir wins silently; a null one is replaced.
  EXPECT_EQ(
      call("cargo_update",
           {{"working_dir", crate.path()}, {"working_directory", empty.path()}, {"precise", "1"}}),
      kReachedDispatch);
  // A null working_dir is replaced by the alias, so the search runs in the empty directory and
  // fails there.
  EXPECT_EQ(call("cargo_update", {{"working_dir", nullptr}, {"working_directory", empty.path()}}),
            not_found("cargo_update", empty.path(), false));
}

TEST(EnvValidation, RefusesBadNamesAndValues) {
  TempDir crate;
  crate.write("Cargo.toml", "");
  auto with_env = [&crate](const json& env) {
    return call("cargo_update", {{"working_dir", crate.path()}, {"precise", "1"}, {"env", env}});
  };
  // Each refusal quotes the offending key or value as JSON text, so NUL shows as \0 and a tab as
  // \t.
  EXPECT_EQ(with_env(json::array()), "env must be an object mapping name to string|null, got []");
  EXPECT_EQ(with_env("A=1"), "env must be an object mapping name to string|null, got \"A=1\"");
  EXPECT_EQ(with_env({{"", nullptr}}), "env keys must be non-empty");
  EXPECT_EQ(with_env({{"A=B", "1"}}), "env key \"A=B\" must not contain '='");
  EXPECT_EQ(with_env({{std::string("A\0B", 3), "1"}}), "env key \"A\\0B\" must not contain NUL");
  EXPECT_EQ(with_env({{"K\t", std::string("a\0", 2)}}),
            "env value for \"K\\t\" must not contain NUL");
  EXPECT_EQ(with_env({{"N", 5}}), "env[\"N\"] must be a string or null, got 5");
  EXPECT_EQ(with_env({{"N", {{"x", true}}}}),
            "env[\"N\"] must be a string or null, got {\"x\":true}");
  // Walked in key order: the first fault in byte order is reported.
  EXPECT_EQ(with_env({{"B", 1}, {"A=", "x"}}), "env key \"A=\" must not contain '='");
  // Accepted shapes reach dispatch.
  EXPECT_EQ(with_env(nullptr), kReachedDispatch);
  // A null env, an empty object, non-ASCII keys and null values all pass the check.
  EXPECT_EQ(with_env(json::object()), kReachedDispatch);
  EXPECT_EQ(with_env({{"lower case \u00e9", "v"}, {"GONE", nullptr}}), kReachedDispatch);
}

TEST(CallState, NothingIsLeftPublishedAfterAnyWayOut) {
  TempDir crate;
  crate.write("Cargo.toml", "");
  // The calls leave the front end in different ways: at the parameter check, the manifest search,
  // env validation, and dispatch.
  const json calls[] = {
      {{"bogus", 1}},                                         // unknown parameter
      {{"working_dir", crate / "missing"}},                   // no Cargo.toml
      {{"working_dir", crate.path()}, {"env", {{"", "x"}}}},  // bad env
      {{"working_dir", crate.path()}, {"env", {{"A", "1"}}}, {"precise", "1"}},  // dispatched
  };
  for (const json& arguments : calls) {
    // The stale state is seeded before every call, so the checks prove that each way out clears
    // what it published.
    set_env_overrides({{"STALE", "1"}});
    set_cancel_token(nullptr);
    ToolOutcome outcome = handle_tool_call("cargo_update", arguments, nullptr, make_cancel_flag());
    EXPECT_TRUE(std::holds_alternative<ToolFailed>(outcome));
    // The cancel token is cleared on every path, including the early refusals.
    EXPECT_EQ(cancel_token(), nullptr) << arguments.dump();
  }
  // Dispatch clears the overrides it was given.
  EXPECT_TRUE(env_overrides().empty());
  // The overrides are reset so that later tests start without any.
  set_env_overrides({});
}

TEST(Dispatch, UnknownNamesAreRefusedAsGiven) {
  const platform::WorkingDir here = platform::WorkingDir::open(std::nullopt);
  for (std::string name : {"cargo_Check", "cargo_check ", "cargo", "", "cargo_metadata_extra_long"})
    EXPECT_EQ(failure_text(dispatch_tool(name, json::object(), nullptr, here)),
              "unknown tool: " + name);
  // A non-string package counts as absent, so the precise check in dispatch still fails.
  EXPECT_EQ(failure_text(dispatch_tool("cargo_update", {{"package", 3}, {"precise", "1.2.3"}},
                                       nullptr, here)),
            kReachedDispatch);
}

TEST(Dispatch, ToolchainSelector) {
  // Whitespace is trimmed and a + is added only when missing; a bare "+", a blank value, a
  // non-string value or a non-object argument gives no selector.
  EXPECT_EQ(toolchain_selector({{"toolchain", " +beta\t"}}), "+beta");
  EXPECT_EQ(toolchain_selector({{"toolchain", "nightly"}}), "+nightly");
  EXPECT_EQ(toolchain_selector({{"toolchain", "++x"}}), "++x");
  EXPECT_EQ(toolchain_selector({{"toolchain", "a b"}}), "+a b");
  EXPECT_EQ(toolchain_selector({{"toolchain", "+"}}), std::nullopt);
  EXPECT_EQ(toolchain_selector({{"toolchain", "   "}}), std::nullopt);
  EXPECT_EQ(toolchain_selector({{"toolchain", 1}}), std::nullopt);
  EXPECT_EQ(toolchain_selector(json::array()), std::nullopt);
}

TEST(ProgressTotal, CountsResolveNodesElsePackages) {
  // The resolve node count is preferred, and a null resolve falls back to the packages count.
  EXPECT_EQ(progress_total_from_metadata(R"({"packages":[1,2,3],"resolve":{"nodes":[1,2]}})"), 2u);
  EXPECT_EQ(progress_total_from_metadata(R"({"packages":[1,2,3],"resolve":null})"), 3u);
  // Packages that are not an array, trailing text after the JSON, and text that is not a JSON
  // object all give no total.
  EXPECT_EQ(progress_total_from_metadata(R"({"packages":{},"resolve":null})"), std::nullopt);
  EXPECT_EQ(progress_total_from_metadata("{\"packages\":[]}\n{}"), std::nullopt);
  EXPECT_EQ(progress_total_from_metadata("error"), std::nullopt);
  EXPECT_EQ(progress_total_from_metadata(" [] "), std::nullopt);
}

// A count whose cargo hangs stops at its own limit, in a call without a
// deadline too, and is remembered: the next call does not wait for it.
TEST(ProgressTotal, ACountThatHangsStopsAtItsLimitAndIsNotAskedAgain) {
  // Cargo sleeps far past the 200 ms limit given to each call, while the call's own deadline is
  // never.
  testing::FakeCargo cargo;
  cargo.script("sleep 600000\n");
  testing::TempDir workspace;
  size_t heard = 0;
  ProgressSink sink = [&heard](std::string_view) { ++heard; };
  for (int call = 0; call < 2; ++call)
    compute_progress_total(&sink, workspace.path(), std::nullopt, std::nullopt, LockSwitches{},
                           Deadline::never(), Duration::from_millis(200));
  // No progress line is sent for a count that never finished.
  EXPECT_EQ(heard, 0u);
  // The second call does not start cargo again, because the earlier hang is remembered.
  EXPECT_EQ(cargo.calls().size(), 1u);
}

// A version query that hangs is reported as stopped at its limit, and a
// cancelled call answers as cancelled: neither holds the server.
TEST(CargoDiagnostic, AVersionQueryThatHangsIsStopped) {
  testing::FakeCargo cargo;
  cargo.script("sleep 600000\n");
  testing::TempDir workspace;
  const json arguments = {{"working_dir", workspace.path()}};
  // The version query's timeout is recorded inside the report rather than failing the whole
  // diagnostic.
  Result<std::string> report = handle_cargo_diagnostic(arguments, Duration::from_millis(200));
  ASSERT_TRUE(report);
  const json version = json::parse(*report)["cargo"]["version"];
  EXPECT_NE(version.value("error", "").find("timed out"), std::string::npos) << *report;
  testing::CancelScope cancel;
  // Cancelling before the call makes the diagnostic return a cancelled error instead of a report.
  cancel.cancel();
  Result<std::string> cancelled = handle_cargo_diagnostic(arguments);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is_error_kind<CancelledError>(cancelled.error()));
}

}  // namespace
}  // namespace tarnwick
