#pragma once
/// cargo's configuration as one call's cargo reads it: its files' values
/// (and their origins) from cargo's own `config get`, the variables of the
/// call's environment over them, and the programs the two name resolved as
/// cargo resolves them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exec/step_budget.h"
#include "exec/toolchain.h"
#include "test_runner/cargo_settings.h"
#include "test_runner/cargo_version.h"
#include "test_runner/runner_probes.h"

namespace tarnwick {

/// What one call's cargo would see.
struct CargoView {
  std::string cwd;  // absolute, no links: cargo's own working directory
  const ChildEnv& env;
  const std::optional<std::string>& toolchain;
  CargoSettings settings;
  RunnerProbes::Started& probes;
  const StepBudget& budget;
  std::optional<std::string> host;    // the host's triple, once asked
  std::string rustc = "rustc";        // as cargo finds it: see `configured_rustc`
  std::optional<CargoVersion> cargo;  // the cargo in use, when it says
};

/// A target as cargo names it, and as rustc's --target takes it.
struct Target {
  std::string name;
  std::string rustc_arg;  // the triple, or the path of its JSON file
};

std::optional<std::string> env_value(const ChildEnv& env, const std::string& name);

/// `path`, where relative, from `dir`.
std::string absolute_in(const std::string& dir, const std::string& path);

/// "CARGO_TARGET_" + `triple` upper-cased with "-" and "." as "_" + "_" + `setting`.
std::string target_variable(std::string_view triple, std::string_view setting);

/// `target.<table>.runner`.
ConfigKey runner_key(const std::string& table);

/// cargo's values, and their origins when a value names a relative path,
/// from `probes` where they were started early. A failure says what failed
/// and what it holds up; a timeout or a cancellation stays as it is.
Result<CargoSettings> ask_cargo_settings(const std::string& cwd, const ChildEnv& env,
                                         const std::optional<std::string>& toolchain,
                                         const std::optional<CargoVersion>& cargo,
                                         RunnerProbes::Started& probes, const StepBudget& budget);

/// A list setting: the files' words, then those of its variable, as cargo
/// appends them.
Result<std::vector<std::string>> list_setting(const CargoView& view, const ConfigKey& key,
                                              const std::string& variable);

/// A program as cargo takes it from a variable: a path with a slash starts
/// at the working directory; a bare name is left for PATH.
std::string program_from_variable(const CargoView& view, const std::string& program);

/// A program as cargo takes it from the setting at `key`: a path with a
/// slash starts at the folder that holds the `.cargo` folder of the file
/// that set it; a bare name is left for PATH.
Result<std::string> program_from_setting(const CargoView& view, const ConfigKey& key,
                                         const std::string& program);

/// A rustc wrapper: the variable `variable`, else `build.<setting>` (its
/// variable over the files); none when unset or empty.
Result<std::optional<std::string>> rustc_wrapper(const CargoView& view, const std::string& variable,
                                                 const std::string& setting);

/// The rustc cargo runs: `RUSTC`, else `build.rustc` (its variable over the
/// files), else the one on PATH.
Result<std::string> configured_rustc(const CargoView& view);

}  // namespace tarnwick
