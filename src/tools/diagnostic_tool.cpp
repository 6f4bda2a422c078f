/*
 * Builds the cargo_diagnostic report. For cargo and rustc it records the program a run would
 * resolve, where that choice came from, and its `--version --verbose` output run from the working
 * directory. It also records the applicable toolchain file and six environment variables. Every
 * observation, including a failed or timed-out probe, is stored as a value in the JSON, and only
 * cancellation or serialisation fails the call.
 */
#include "tools/diagnostic_tool.h"

#include <array>
#include <exception>
#include <optional>
#include <string>

#include "base/call_context.h"
#include "base/path_text.h"
#include "base/quoted.h"
#include "exec/captured.h"
#include "exec/toolchain.h"
#include "platform/environment.h"
#include "platform/file_status.h"
#include "platform/write_file.h"
#include "tools/args.h"

namespace tarnwick {
namespace {

// Absent text becomes JSON null; present text is made valid UTF-8 first.
json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return to_valid_utf8(*text);
}

/// The program's `--version --verbose` output, or why it could not start or
/// did not end within `limit`.
json version_report(const std::string& program, const std::string& cwd, Duration limit) {
  ChildCommand command;
  command.program = program;
  command.args = {"--version", "--verbose"};
  command.cwd = cwd;
  Result<CapturedOutput> run = run_call_probe(command, limit);
  // A probe that cannot start or exceeds `limit` becomes an `error` member of the report, not a
  // failure of the call.
  if (!run) return {{"error", error_text(run.error())}};
  return {{"exit_code", static_cast<int32_t>(run->exit_code)},
          {"stderr", run->stderr_text},
          {"stdout", run->stdout_text}};
}

json program_report(std::string_view name, std::string_view variable, const std::string& cwd,
                    Duration limit) {
  ResolvedProgram program = resolve_toolchain_program(name, variable);
  return {{"path", to_valid_utf8(program.path)},
          {"source", cargo_source_name(program.source)},
          {"step", cargo_source_step(program.source)},
          {"version", version_report(program.path, cwd, limit)}};
}

json toolchain_file_report(const std::string& cwd) {
  std::optional<std::string> path = find_toolchain_file(cwd);
  if (!path) return {{"contents", nullptr}, {"path", nullptr}};
  std::optional<std::string> contents = platform::read_whole_file(*path);
  // The path is still reported when the contents cannot be read or are not valid UTF-8; the
  // contents are then null.
  if (contents && !is_valid_utf8(*contents)) contents.reset();
  return {{"contents", text_or_null(contents)}, {"path", to_valid_utf8(*path)}};
}

json env_report() {
  constexpr std::array<std::string_view, 6> kNames = {"CARGO", "CARGO_HOME",  "PATH",
                                                      "RUSTC", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN"};
  json env = json::object();
  for (std::string_view name : kNames) {
    std::optional<std::string> value = platform::get_env(name);
    // Unset and non-UTF-8 values both become null, so all six keys are always present.
    if (value && !is_valid_utf8(*value)) value.reset();
    env[std::string(name)] = text_or_null(value);
  }
  return env;
}

}  // namespace

std::optional<std::string> find_toolchain_file(const std::string& start) {
  std::optional<std::string> dir = start;
  while (dir) {
    for (const char* name : {"rust-toolchain.toml", "rust-toolchain"}) {
      // An empty directory stands for the server's own, where names are bare.
      std::string candidate = join_path(*dir, name);
      if (platform::file_kind(candidate) == platform::FileKind::File) return candidate;
    }
    // An empty directory has been tried with bare names and has nowhere to climb; the walk also
    // ends when lexical_parent gives nothing.
    if (dir->empty()) break;
    dir = lexical_parent(*dir);
  }
  return std::nullopt;
}

Result<std::string> handle_cargo_diagnostic(const json& arguments, Duration version_limit) {
  // Falls back to the process's current directory, then to ".".
  std::string cwd =
      string_arg(arguments, "working_dir").value_or(platform::current_directory().value_or("."));
  json report = {{"cargo", program_report("cargo", "CARGO", cwd, version_limit)},
                 {"env", env_report()},
                 {"rustc", program_report("rustc", "RUSTC", cwd, version_limit)},
                 {"toolchain_file", toolchain_file_report(cwd)},
                 {"working_dir", to_valid_utf8(cwd)}};
  // Checked after all probes have run, so a cancelled call discards the finished report.
  if (cancel_requested()) return Error(CancelledError{});
  try {
    return report.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace tarnwick
