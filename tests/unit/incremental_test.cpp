/*
 * Checks the handling of rustc's advisory that it could not finalize an incremental session
 * directory. demote_finalize_advisory rewrites that error record as a note.
 * rescue_finalize_advisory turns a build that failed only because of the advisory into a success:
 * it rewrites cargo's first build-finished record, appends a note record and returns exit 0. The
 * later tests cover how the target directory is chosen from the request's directory,
 * CARGO_TARGET_DIR and an override, and how stale `-working` session directories under it are
 * removed.
 */
#include "exec/incremental.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json_text.h"
#include "child_test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// What rustc reports when it cannot finalize a session directory (JSON-escaped).
constexpr const char* kAdvisory =
    "error finalizing incremental compilation session directory "
    "`C:\\\\w\\\\target\\\\debug\\\\incremental\\\\app-1x\\\\s-h2-working`: Access is denied. (os "
    "error 5)";

// Builds one compiler-message line in the key order cargo writes. message and rendered are
// inserted as given, so callers pass text that is already JSON-escaped.
std::string compiler_message(const std::string& level, const std::string& message,
                             const std::string& rendered) {
  return fmt::format(
      R"({{"reason":"compiler-message","package_id":"app 0.1.0","target":{{"name":"app"}},)"
      R"("message":{{"message":"{}","code":null,"level":"{}","spans":[],"children":[],"rendered":"{}"}}}})",
      message, level, rendered);
}

// Builds the same record with every object's keys in alphabetical order, which is the order a
// rewritten line comes out in, so results can be compared as exact strings.
std::string sorted_message(const std::string& level, const std::string& message,
                           const std::string& rendered) {
  return fmt::format(
      R"({{"message":{{"children":[],"code":null,"level":"{}","message":"{}","rendered":"{}","spans":[]}},)"
      R"("package_id":"app 0.1.0","reason":"compiler-message","target":{{"name":"app"}}}})",
      level, message, rendered);
}

TEST(DemoteFinalizeAdvisory, TurnsTheAdvisoryIntoANote) {
  // The level becomes note, the rendered text's leading `error: ` becomes `note: `, and the whole
  // line is returned written back out.
  auto error = demote_finalize_advisory(
      compiler_message("error", kAdvisory, fmt::format("error: {}\\n", kAdvisory)));
  EXPECT_EQ(error, sorted_message("note", kAdvisory, fmt::format("note: {}\\n", kAdvisory)));

  // Only the first "error: " of the rendered text changes.
  auto twice = demote_finalize_advisory(compiler_message(
      "error", kAdvisory, fmt::format("error: {}\\n\\nerror: aborting\\n", kAdvisory)));
  EXPECT_EQ(twice, sorted_message("note", kAdvisory,
                                  fmt::format("note: {}\\n\\nerror: aborting\\n", kAdvisory)));

  // A warning-level advisory is demoted too. Only its `warning: ` prefix changes, and the later
  // `error: x` stays as it is.
  auto warning = demote_finalize_advisory(
      compiler_message("warning", kAdvisory, fmt::format("warning: {}\\nerror: x\\n", kAdvisory)));
  EXPECT_EQ(warning,
            sorted_message("note", kAdvisory, fmt::format("note: {}\\nerror: x\\n", kAdvisory)));
}

TEST(DemoteFinalizeAdvisory, LeavesEverythingElseAlone) {
  // Another error, even one whose rendered text mentions finalizing.
  EXPECT_FALSE(demote_finalize_advisory(
      compiler_message("error", "mismatched types", "error: mismatched types (finalizing later)")));
  // The advisory as a note already, or a help.
  EXPECT_FALSE(demote_finalize_advisory(compiler_message("note", kAdvisory, "note: x")));
  // Only error and warning levels are rewritten; note and help come back with no value.
  EXPECT_FALSE(demote_finalize_advisory(compiler_message("help", kAdvisory, "help: x")));
  // Not JSON, or not a compiler message.
  EXPECT_FALSE(demote_finalize_advisory("\"compiler-message\" error finalizing incremental {"));
  // The reason field itself must say compiler-message; finding that text in another field is not
  // enough.
  EXPECT_FALSE(demote_finalize_advisory(
      R"({"reason":"compiler-artifact","x":"compiler-message","message":{"level":"error","message":"finalize incremental"}})"));
  // Nesting too deep to write back out is left as it stood, not crashed on.
  std::string deep = compiler_message("error", kAdvisory, "error: x");
  // The 200000 brackets inserted before the closing brace nest too deeply to write back, and the
  // call returns no value instead.
  deep.insert(deep.size() - 1, ",\"x\":" + std::string(200000, '[') + std::string(200000, ']'));
  EXPECT_FALSE(demote_finalize_advisory(deep));
  // A message that is not an object.
  EXPECT_FALSE(demote_finalize_advisory(
      R"({"reason":"compiler-message","message":"finalize incremental"})"));
}

TEST(RescueFinalizeAdvisory, RescuesABuildFailedOnlyByTheAdvisory) {
  std::string warning =
      compiler_message("warning", "unused variable: `x`", "warning: unused variable: `x`");
  std::string note = *demote_finalize_advisory(
      compiler_message("error", kAdvisory, fmt::format("error: {}\\n", kAdvisory)));
  // The output mixes LF and CRLF endings and has a non-JSON line. The rescue must keep all of them
  // byte for byte and change only success false to true.
  std::string stdout_text = warning + "\n" + note + "\r\n" + "not json\n" +
                            R"({"reason":"build-finished","success":false})" + "\n";
  std::vector<std::string> sunk;
  // The sink collects every line the rescue reports as progress.
  ProgressSink sink = [&](std::string_view line) { sunk.emplace_back(line); };

  // Exit 101, with nothing but the demoted advisory before the failed record, is rescued to 0. The
  // note record is appended to stdout and also sent once to the sink.
  EXPECT_EQ(rescue_finalize_advisory(stdout_text, 101, sink), 0);
  std::string record =
      R"({"reason":"x-tarnwick-note","text":"tarnwick: build succeeded; exit 101 was caused by -D warnings )"
      R"(escalating the incremental-session finalise advisory to a hard error. The source compiled without )"
      R"(errors. See the tarnwick README for details."})";
  EXPECT_EQ(stdout_text, warning + "\n" + note + "\r\n" + "not json\n" +
                             R"({"reason":"build-finished","success":true})" + "\n" + record +
                             "\n");
  EXPECT_EQ(sunk, std::vector<std::string>{record});
}

TEST(RescueFinalizeAdvisory, KeepsRealFailures) {
  std::string note = *demote_finalize_advisory(compiler_message("error", kAdvisory, "error: x"));
  std::string failed = R"({"reason":"build-finished","success":false})";
  std::vector<std::string> sunk;
  ProgressSink sink = [&](std::string_view line) { sunk.emplace_back(line); };

  // A real error next to the advisory.
  std::string with_error = note + "\n" + compiler_message("error", "mismatched types", "error: m") +
                           "\n" + failed + "\n";
  std::string before = with_error;
  // A real error next to the advisory keeps exit 101 and leaves the text untouched.
  EXPECT_EQ(rescue_finalize_advisory(with_error, 101, sink), 101);
  EXPECT_EQ(with_error, before);
  // No failed-build marker: cargo never got to build.
  std::string unstarted = note + "\n";
  // Without a build-finished record there is nothing to rescue, so 101 stands.
  EXPECT_EQ(rescue_finalize_advisory(unstarted, 101, sink), 101);
  // A real error whose text is not valid UTF-8 still counts.
  std::string garbled =
      note + "\n" + compiler_message("error", "bad \xFF byte", "error: bad") + "\n" + failed + "\n";
  // An error line carrying a 0xFF byte is still counted as a real error, so the rescue is refused.
  EXPECT_EQ(rescue_finalize_advisory(garbled, 101, sink), 101);
  // A failed build without the advisory.
  std::string plain = failed + "\n";
  // Without the advisory the given exit code, here 1, comes back unchanged. None of these refused
  // cases sent anything to the sink.
  EXPECT_EQ(rescue_finalize_advisory(plain, 1, sink), 1);
  EXPECT_TRUE(sunk.empty());
}

// Only cargo's first build-finished record, at a line's start, ends the
// build; what follows it (a test's output) neither rescues nor is rewritten.
TEST(RescueFinalizeAdvisory, ReadsOnlyTheBuildUpToItsRecord) {
  std::string note = *demote_finalize_advisory(compiler_message("error", kAdvisory, "error: x"));
  std::string failed = R"({"reason":"build-finished","success":false})";
  std::string succeeded = R"({"reason":"build-finished","success":true})";
  ProgressSink sink = [](std::string_view) {};
  // Each of these texts must come back byte for byte unchanged, together with exit 101.
  const std::string kept[] = {
      // The build succeeded and a test printed the advisory and a failed build.
      succeeded + "\n" + note + "\n" + failed + "\n",
      note + "\n" + succeeded + "\n" + failed + "\n",
      // The advisory only after the build's record.
      failed + "\n" + note + "\n",
      // A record inside a line is no build's end.
      note + "\nwarning: app@0.1.0: " + failed + "\n",
  };
  // The loop takes each text by value so the call may rewrite its own copy.
  for (std::string text : kept) {
    std::string before = text;
    EXPECT_EQ(rescue_finalize_advisory(text, 101, sink), 101) << before;
    EXPECT_EQ(text, before);
  }
  // The first failed record follows the advisory at a line start after a CRLF, so it is rewritten;
  // the second failed record stays false.
  std::string rescued = note + "\r\n" + failed + "\r\n" + failed + "\n";
  EXPECT_EQ(rescue_finalize_advisory(rescued, 101, sink), 0);
  EXPECT_TRUE(rescued.starts_with(note + "\r\n" + succeeded + "\r\n" + failed + "\n")) << rescued;
}

TEST(IncrementalText, MarkAndReplace) {
  // mark_build_success on its own rewrites every failed record, even in mid-line. The previous
  // test shows the rescue keeps its rewrite to the first record.
  EXPECT_EQ(
      mark_build_success(
          R"(a{"reason":"build-finished","success":false}b{"reason":"build-finished","success":false})"),
      R"(a{"reason":"build-finished","success":true}b{"reason":"build-finished","success":true})");
  // Only the first occurrence of the prefix is swapped for `note: `, and text without the prefix
  // is returned as is.
  EXPECT_EQ(replace_first_with_note("x error: a error: b", "error: "), "x note: a error: b");
  EXPECT_EQ(replace_first_with_note("none", "error: "), "none");
}

using EnvVar = testing::EnvScope;

TEST(IncrementalTargetDir, FollowsCargosRules) {
  std::optional<std::string> cwd = "/work/app";
  {
    EnvVar env("CARGO_TARGET_DIR", std::nullopt);
    // With no variable and no override the result is cwd/target. A relative override joins cwd, an
    // absolute one stands alone, and an empty one means the default.
    EXPECT_EQ(incremental_target_dir(cwd, std::nullopt), "/work/app/target");
    EXPECT_EQ(incremental_target_dir(cwd, std::optional<std::string>("out")), "/work/app/out");
    EXPECT_EQ(incremental_target_dir(cwd, std::optional<std::string>("/abs/t")), "/abs/t");
    EXPECT_EQ(incremental_target_dir(cwd, std::optional<std::string>("")), "/work/app/target");
  }
  {
    EnvVar env("CARGO_TARGET_DIR", "build/t");
    // Relative to the request's directory, not the server's.
    EXPECT_EQ(incremental_target_dir(cwd, std::nullopt), "/work/app/build/t");
    // An override that removes the variable means the default.
    EXPECT_EQ(incremental_target_dir(cwd, TargetDirOverride(std::in_place, std::nullopt)),
              "/work/app/target");
    // With no request directory, the server's current directory is the base the variable is joined
    // to.
    EXPECT_EQ(incremental_target_dir(std::nullopt, std::nullopt),
              (fs::current_path() / "build/t").string());
  }
}

TEST(ClearStaleIncrementalSessions, RemovesSessionsAtBothLevelsWithoutFollowingLinks) {
  testing::TempDir temp;
  fs::path root = temp.path();
  fs::path work = root / "work", outside = root / "outside";
  fs::path incr = work / "target" / "debug" / "incremental";
  // Only names shaped like `s-...-working`, directly under incremental or one crate level below
  // it, are removed. s-done, the deeper session and the plain file of the same name all stay.
  fs::create_directories(incr / "s-top-working" / "sub");
  std::ofstream(incr / "s-top-working" / "sub" / "dep-graph.bin") << "x";
  fs::create_directories(incr / "app-1x" / "s-crate-working");
  fs::create_directories(incr / "app-1x" / "s-done");
  fs::create_directories(incr / "app-1x" / "deeper" / "s-deep-working");
  std::ofstream(incr / "app-1x" / "s-file-working") << "a file, not a session";
  fs::create_directories(incr / "plain");
  // Links out of the target directory, at every level the clean-up looks at.
  fs::create_directories(outside / "incremental" / "s-out-working");
  fs::create_directories(outside / "s-linked-working");
  std::ofstream(outside / "precious.txt") << "keep";
  // Links to the outside sit at every level examined: the release directory, a linked session, a
  // linked crate folder, and a file link and directory link inside a session that is removed.
  // Nothing they point to may be touched.
  fs::create_directory_symlink(outside, work / "target" / "release");
  fs::create_directory_symlink(outside / "s-linked-working", incr / "s-link-working");
  fs::create_directory_symlink(outside, incr / "crate-link");
  fs::create_symlink(outside / "precious.txt", incr / "app-1x" / "s-crate-working" / "link.txt");
  fs::create_directory_symlink(outside, incr / "app-1x" / "s-crate-working" / "dir-link");

  std::string log;
  {
    EnvVar env("CARGO_TARGET_DIR", std::nullopt);
    testing::StdoutCapture capture;
    clear_stale_incremental_sessions(work.string(), std::nullopt);
    log = capture.finish();
  }
  EXPECT_FALSE(fs::exists(incr / "s-top-working"));
  EXPECT_FALSE(fs::exists(incr / "app-1x" / "s-crate-working"));
  EXPECT_TRUE(fs::is_directory(incr / "app-1x" / "s-done"));
  EXPECT_TRUE(fs::is_directory(incr / "app-1x" / "deeper" / "s-deep-working"));
  EXPECT_TRUE(fs::is_regular_file(incr / "app-1x" / "s-file-working"));
  EXPECT_TRUE(fs::is_directory(incr / "plain"));
  // The linked session itself is left in place as a link; it is not removed and its target is not
  // followed.
  EXPECT_TRUE(fs::is_symlink(incr / "s-link-working"));
  EXPECT_TRUE(fs::is_directory(outside / "incremental" / "s-out-working"));
  EXPECT_TRUE(fs::is_directory(outside / "s-linked-working"));
  EXPECT_TRUE(fs::is_regular_file(outside / "precious.txt"));

  EXPECT_NE(log.find(fmt::format("tarnwick: removed stale incremental session directory `{}`",
                                 (incr / "s-top-working").string())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("tarnwick: removed stale incremental session directory `{}`",
                                 (incr / "app-1x" / "s-crate-working").string())),
            std::string::npos)
      << log;
  // The first pass must not have reported any failed removal.
  EXPECT_EQ(log.find("could not remove"), std::string::npos) << log;

  // A session that cannot be removed is reported and the clean-up goes on.
  fs::create_directories(incr / "app-1x" / "s-locked-working" / "inner");
  // With write permission taken from the session, its inner directory cannot be deleted, so the
  // removal fails.
  fs::permissions(incr / "app-1x" / "s-locked-working",
                  fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores directory permissions, so the failure is only checked for other users.
  if (::geteuid() != 0) {
    // A relative `target` resolves through the request's cwd to the same directory as before.
    EnvVar env("CARGO_TARGET_DIR", "target");
    testing::StdoutCapture capture;
    clear_stale_incremental_sessions(work.string(), std::nullopt);
    log = capture.finish();
    EXPECT_NE(log.find("could not remove stale incremental session directory `"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Permission denied (os error 13)"), std::string::npos) << log;
  }
  // Write permission is restored so the tree can be removed afterwards.
  fs::permissions(incr / "app-1x" / "s-locked-working", fs::perms::owner_all);
}

}  // namespace
}  // namespace tarnwick
