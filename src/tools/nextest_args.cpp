/*
 * Turns a tool call's arguments into the selection parts of a cargo-nextest command line, and
 * supplies the probe and texts used when nextest is missing or unresponsive.
 * read_nextest_selection reads the raw fields, then lets parse_test_filter_arg rewrite test_filter
 * into a `test(/pattern/)` expression. After that, translate_test_name rewrites test_name into a
 * positional filter or an exact `test(=name)` expression. This order matters, because each step
 * refuses combinations that clash with what the earlier step set. probe_nextest runs `cargo
 * nextest --version` under the shorter of its own limit and the call's remaining time, then
 * classifies the result.
 */
#include "tools/nextest_args.h"

#include <fmt/format.h>

#include "base/quoted.h"
#include "catalogue/catalogue.h"
#include "exec/captured.h"
#include "exec/toolchain.h"
#include "test_select/pattern.h"
#include "tools/args.h"

namespace tarnwick {
namespace {

// Shared by the not-installed and the hung message, so both give the same install instructions.
constexpr std::string_view kInstallBlocks =
    "```pwsh\n"
    "cargo install cargo-nextest --locked\n"
    "```\n"
    "\n"
    "Or, for a much faster install of a pre-built binary:\n"
    "\n"
    "```pwsh\n"
    "cargo binstall cargo-nextest\n"
    "```\n";

constexpr std::string_view kInstallPageAddress =
    "https://nexte.st/docs/installation/pre-built-binaries/";

/// `name` with ')', ',', '/' and '\' escaped for nextest's `test(=...)`.
std::string escape_exact_test_name(std::string_view name) {
  // Each of the four characters gets a backslash before it, e.g. `a(b)/c` becomes `a(b\)\/c`; '('
  // is left alone.
  std::string out;
  for (char c : name) {
    if (c == ')' || c == ',' || c == '/' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

NextestArgs read_nextest_args(const json& arguments) {
  NextestArgs n;
  n.cargo_profile = string_arg(arguments, "cargo_profile");
  n.nextest_profile = string_arg(arguments, "nextest_profile");
  n.build_jobs = int64_text_arg(arguments, "build_jobs");
  n.test_threads = int64_text_arg(arguments, "test_threads");
  n.retries = int64_text_arg(arguments, "retries");
  n.filter_expr = string_arg(arguments, "filter_expr");
  n.filter = string_arg(arguments, "filter");
  n.run_ignored = string_arg(arguments, "run_ignored");
  n.list_type = string_arg(arguments, "list_type");
  return n;
}

// Does nothing when test_filter is absent. The pattern is checked for NUL, for '/', and for
// compiling before any conflict check, so a bad pattern is reported even when another selection
// argument is present too.
Status parse_test_filter_arg(NextestArgs& nextest, const json& arguments) {
  const json* filter = given_arg(arguments, "test_filter");
  if (!filter) return ok_status();
  Result<std::string> read = read_test_filter_pattern(*filter);
  if (!read) return std::move(read).error();
  const std::string& pattern = *read;
  // The pattern goes on nextest's command line, which cannot carry a NUL.
  if (pattern.find('\0') != std::string::npos)
    return make_error("test_filter.pattern must not contain NUL");
  // A '/' would end the regex inside `test(/.../)` early, and that syntax cannot escape it, so
  // such a pattern is refused with a pointer to filter_expr.
  if (pattern.find('/') != std::string::npos)
    return make_error(fmt::format(
        "test_filter.pattern {} contains `/`, which nextest's `test(/regex/)` filterset syntax "
        "uses as an unescapable delimiter. Pass the equivalent `filter_expr` directly instead "
        "(see {}).",
        tarnwick::quoted(pattern), kFiltersetDocsAddress));

  // Only checked here: nextest itself does the matching.
  if (auto compiled = compile_test_pattern(pattern); !compiled) return std::move(compiled).error();

  // include_ignored is read from inside the test_filter object, not from the top-level arguments.
  const bool include_ignored = parse_bool_arg(*filter, "include_ignored");
  // e.g. the pattern `foo::bar` becomes `test(/foo::bar/)`.
  std::string expression = "test(/" + pattern + "/)";
  // filter_expr, filter and run_ignored are each refused here, because this step sets filter_expr
  // itself and may set run_ignored.
  if (nextest.filter_expr)
    return make_error(
        "test_filter is not supported together with filter_expr on "
        "cargo_nextest_run/cargo_nextest_list; test_filter is automatically translated into an "
        "equivalent filter_expr, so supplying both is ambiguous. Use just one.");
  if (nextest.filter)
    return make_error(
        "test_filter is not supported together with filter on "
        "cargo_nextest_run/cargo_nextest_list; use just one selection mechanism.");
  if (nextest.run_ignored)
    return make_error(
        "test_filter is not supported together with run_ignored on "
        "cargo_nextest_run/cargo_nextest_list; test_filter.include_ignored already derives the "
        "equivalent `--run-ignored` value automatically.");
  nextest.filter_expr = std::move(expression);
  // "all" runs ignored and non-ignored tests alike. Without include_ignored, run_ignored stays
  // unset and nextest's default applies.
  if (include_ignored) nextest.run_ignored = "all";
  return ok_status();
}

// Runs after parse_test_filter_arg, so an expression set from test_filter is caught by the
// filter_expr check below, whose message names both.
Status translate_test_name(NextestArgs& nextest, const json& arguments) {
  std::optional<std::string> name = string_arg(arguments, "test_name");
  if (!name) return ok_status();
  const bool exact = parse_bool_arg(arguments, "exact");
  if (nextest.filter)
    return make_error(
        "test_name is not supported together with filter on "
        "cargo_nextest_run/cargo_nextest_list; test_name is automatically translated into "
        "filter, so supplying both is ambiguous. Use just one.");
  if (nextest.filter_expr)
    return make_error(
        "test_name is not supported together with filter_expr or test_filter on "
        "cargo_nextest_run/cargo_nextest_list; use just one selection mechanism.");
  // With exact, `mod::t` becomes `-E test(=mod::t)`; without it, the name becomes nextest's
  // positional filter.
  if (exact)
    nextest.filter_expr = "test(=" + escape_exact_test_name(*name) + ")";
  else
    nextest.filter = std::move(*name);
  return ok_status();
}

// The first failing step ends the sequence. On success the returned args already hold the
// translated selection.
Result<NextestArgs> read_nextest_selection(const json& arguments) {
  NextestArgs nextest = read_nextest_args(arguments);
  if (Status translated = parse_test_filter_arg(nextest, arguments); !translated)
    return std::move(translated).error();
  if (Status translated = translate_test_name(nextest, arguments); !translated)
    return std::move(translated).error();
  return nextest;
}

NextestProbe probe_nextest(Duration limit, Deadline deadline) {
  ResolvedProgram cargo = resolve_toolchain_program("cargo", "CARGO");
  ChildCommand probe;
  probe.program = cargo.path;
  probe.args = {"nextest", "--version"};
  // A probe stopped by the call's deadline says nothing about the plugin.
  const Duration left = deadline.remaining();
  // e.g. with 2 s left and a 10 s limit the probe gets 2 s. A timeout then means OutOfTime, not
  // Hung, because the call's budget ended it rather than the plugin.
  const bool call_ends_first = left < limit;
  Result<int32_t> code = run_command_silently(std::move(probe), call_ends_first ? left : limit);
  // Any exit code other than zero counts as Missing.
  if (code) return *code == 0 ? NextestProbe::Installed : NextestProbe::Missing;
  if (is_error_kind<CancelledError>(code.error())) return NextestProbe::Cancelled;
  if (is_error_kind<TimeoutError>(code.error()))
    return call_ends_first ? NextestProbe::OutOfTime : NextestProbe::Hung;
  return NextestProbe::Missing;  // it could not start
}

std::string_view nextest_install_blocks() { return kInstallBlocks; }

std::string nextest_not_installed_message() {
  return fmt::format(
      "cargo-nextest is not installed (looked for the `cargo-nextest` plugin via `cargo nextest "
      "--version`).\n\n"
      "Install with one of:\n\n"
      "{}\n"
      "See <{}> for platform-specific pre-built binaries. Re-run this tool after installation.\n",
      kInstallBlocks, kInstallPageAddress);
}

// Only the whole-second part of limit appears in the text.
std::string nextest_hung_message(Duration limit) {
  return fmt::format(
      "cargo-nextest did not answer: `cargo nextest --version` did not finish within {} s and "
      "was stopped. A plugin that hangs is not a missing one: it may be waiting for a lock or a "
      "slow disk, or its installation may be broken.\n\n"
      "To install or reinstall it, use one of:\n\n"
      "{}\n"
      "See <{}> for platform-specific pre-built binaries. Re-run this tool after installation.\n",
      limit.secs, kInstallBlocks, kInstallPageAddress);
}

}  // namespace tarnwick
