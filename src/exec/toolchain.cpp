/*
 * Chooses the cargo or rustc program to start, logs that choice, and builds the child's
 * environment. `resolve_toolchain_program` tries the named variable, then the bin directory under
 * CARGO_HOME or the home's .cargo, then a bare name left for the PATH search. The source it
 * reports sets the step in the log line and whether a warning follows. `build_child_env` copies
 * the server's environment, turns colour off, fills in RUSTC when it is unset, and applies the
 * overrides last. `logged_cargo_command` puts these together into one command.
 */
#include "exec/toolchain.h"

#include <fmt/format.h>

#include "base/call_context.h"
#include "base/output.h"
#include "base/path_text.h"
#include "base/quoted.h"
#include "platform/environment.h"
#include "platform/file_status.h"

namespace tarnwick {
namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = platform::get_env(name);
  // An unset variable and an empty one are treated alike.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

/// Follows links, like the checks of the system's own file API.
bool is_regular_file(const std::string& path) {
  // Only a regular file passes; a directory is rejected.
  return platform::file_kind(path) == platform::FileKind::File;
}

bool exists(const std::string& path) {
  // Any existing kind counts here, a directory included.
  return platform::file_kind(path) != platform::FileKind::Missing;
}

std::string format_args(const std::vector<std::string>& argv) {
  std::string text = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ", ";
    text += tarnwick::quoted(argv[i]);
  }
  text += "]";
  return text;
}

}  // namespace

const char* cargo_source_name(CargoSource source) {
  switch (source) {
    case CargoSource::CargoEnv:
      return "CargoEnv";
    case CargoSource::RustupProxy:
      return "RustupProxy";
    case CargoSource::RustupProxyNoSibling:
      return "RustupProxyNoSibling";
    case CargoSource::PathLookup:
      return "PathLookup";
  }
  // Reached only for a value outside the enumerators.
  return "PathLookup";
}

// The step is the place in the resolve order, so both proxy sources share step 2.
int cargo_source_step(CargoSource source) {
  switch (source) {
    case CargoSource::CargoEnv:
      return 1;
    case CargoSource::RustupProxy:
    case CargoSource::RustupProxyNoSibling:
      return 2;
    case CargoSource::PathLookup:
      return 3;
  }
  return 3;
}

ResolvedProgram resolve_toolchain_program(std::string_view name, std::string_view variable) {
  // The variable is used only when it names an existing regular file; otherwise the search goes
  // on.
  if (auto value = non_empty_env(variable); value && is_regular_file(*value)) {
    return {*value, CargoSource::CargoEnv};
  }
  std::optional<std::string> base = non_empty_env("CARGO_HOME");
  if (!base) {
    // Set but empty counts as unset, as it does for CARGO_HOME.
    if (auto home = platform::home_directory(); home && !home->empty()) {
      base = join_path(*home, ".cargo");
    }
  }
  if (base) {
    std::string bin = join_path(*base, "bin");
    // Example: with CARGO_HOME=/h/c and name "cargo", /h/c/bin/cargo is tried; RustupProxy if
    // /h/c/bin/rustup exists, else RustupProxyNoSibling.
    std::string candidate = join_path(bin, name);
    if (is_regular_file(candidate)) {
      bool sibling = exists(join_path(bin, "rustup"));
      return {candidate, sibling ? CargoSource::RustupProxy : CargoSource::RustupProxyNoSibling};
    }
  }
  // The bare name leaves the search to the process launch.
  return {std::string(name), CargoSource::PathLookup};
}

void log_invocation(const std::string& path, CargoSource source,
                    const std::optional<std::string>& cwd, const std::vector<std::string>& argv) {
  send_log_message("info", fmt::format("invoking {} (source={}, step={}) cwd={} args={}", path,
                                       cargo_source_name(source), cargo_source_step(source),
                                       cwd ? *cwd : std::string("."), format_args(argv)));
  if (source == CargoSource::RustupProxyNoSibling) {
    send_log_message(
        "warning",
        fmt::format(
            "{} exists but no sibling rustup found — rust-toolchain.toml may not be honoured",
            path));
  }
}

ChildEnv build_child_env() {
  ChildEnv env;
  for (auto& [name, value] : platform::environment_snapshot()) {
    env.insert_or_assign(std::move(name), std::move(value));
  }
  // Set after the snapshot, so they replace whatever the server's environment held, unless an
  // override changes them below.
  env["CARGO_TERM_COLOR"] = "never";
  env["NO_COLOR"] = "1";
  auto rustc = env.find("RUSTC");
  // RUSTC is filled only when missing or empty, and only with a found file, never with a bare
  // name.
  if (rustc == env.end() || rustc->second.empty()) {
    ResolvedProgram resolved = resolve_toolchain_program("rustc", "RUSTC");
    if (resolved.source != CargoSource::PathLookup) env["RUSTC"] = resolved.path;
  }
  // Overrides come last; an entry without a value removes the variable, even one set above.
  for (const EnvOverride& entry : env_overrides()) {
    if (entry.value) {
      env.insert_or_assign(entry.name, *entry.value);
    } else {
      env.erase(entry.name);
    }
  }
  return env;
}

platform::ProcessCommand logged_cargo_command(const std::vector<std::string>& argv,
                                              const std::optional<std::string>& cwd) {
  // Resolved again on every call, so a change to CARGO or CARGO_HOME is picked up by the next
  // command.
  ResolvedProgram program = resolve_toolchain_program("cargo", "CARGO");
  log_invocation(program.path, program.source, cwd, argv);
  platform::ProcessCommand command;
  command.program = program.path;
  command.args = argv;
  command.env = build_child_env();
  command.cwd = cwd;
  return command;
}

}  // namespace tarnwick
