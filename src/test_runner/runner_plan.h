#pragma once
/// What tarnwick's test runner knows of a cargo run without asking the
/// server, handed to it in one environment variable (or, when too long for
/// that, in a private file the variable names): the file names of the
/// build's binaries the run lets end unstarted and of those it may start,
/// each target's own runner, and the user's values of the variables the
/// server set. The runner asks the server only about the second kind;
/// every other program it is given (a build script's helper, a binary a
/// nested `cargo run` builds) it starts at once, as if the server were not
/// there.
///
/// Kept free of the server's libraries: the runner program links it too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

/// The variable that holds the plan, put back as the user had it before
/// any program starts.
inline constexpr std::string_view kPlanVariable = "TARNWICK_TEST_RUNNER_PLAN";

/// The plan variable's value when the plan is too long for it: this mark,
/// then the path of a file only the user can read that holds the plan.
inline constexpr std::string_view kPlanFileMark = "file:";

/// The longest value the plan may have: exec takes no "NAME=value" string
/// of more than 128 KiB, its NUL included.
inline constexpr size_t kMaxPlanValue = size_t{128} * 1024 - kPlanVariable.size() - 2;

struct RunnerPlan {
  struct Target {
    /// The target's runner variable.
    std::string variable;
    /// Its value for the user, if it has one; put back when `named_here`.
    std::optional<std::string> user_value;
    /// The user's runner, program then arguments; empty when none.
    std::vector<std::string> user_runner;
    /// Whether the variable names tarnwick's runner. When not (cargo's
    /// command line names it), the variable is the user's, left as it is,
    /// and `user_value` is not carried.
    bool named_here = true;
  };
  /// By the index the runner is given.
  std::vector<Target> targets;
  /// The plan variable's own value for the user, if it has one.
  std::optional<std::string> user_value;
  /// File names of the build's binaries the run lets end unstarted, and of
  /// those it may start; a name both kinds share is only in `ask`.
  std::vector<std::string> skip;
  std::vector<std::string> ask;
  /// The lists were too long for the variable: ask about every program.
  bool ask_all = false;
  /// When set, each binary the server starts and that exits with code 0 is
  /// started once more with these arguments after its own (a listing's
  /// "--ignored"), asked about anew: one start of the runner lists twice.
  std::vector<std::string> again_with;

  /// Whether the program at `path` ends at once, unstarted.
  bool skips(std::string_view path) const;
  /// Whether the server is asked about the program at `path`.
  bool asks(std::string_view path) const;
};

/// The part of `path` after its last slash.
inline std::string_view file_name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// The plan as the variable holds it: a run of fields, each its length in
/// decimal, a colon and its bytes, so that every byte but NUL survives.
/// When the lists make it longer than `kMaxPlanValue` they are left out
/// and the plan asks about every program; empty when even that is too long.
std::optional<std::string> encode_runner_plan(const RunnerPlan& plan);

/// The whole plan, however long: what a file holds.
std::string encode_whole_runner_plan(const RunnerPlan& plan);

/// The plan `encode_runner_plan` made; empty when `text` is not one.
std::optional<RunnerPlan> decode_runner_plan(std::string_view text);

}  // namespace tarnwick
