#pragma once
/// Which test binaries a launch can select by their own target, so that
/// cargo starts that binary alone rather than every binary of the call,
/// asked of `cargo metadata`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/captured.h"
#include "test_select/enumerate.h"
#include "test_select/launch.h"

namespace tarnwick {

/// `cargo metadata --no-deps` for one call, started beside its build;
/// dropped unfinished, it is killed.
struct TargetsProbe {
  std::optional<StartedProbe> probe;
};

/// Starts the probe with the call's toolchain, folder, environment and
/// manifest; it holds no probe when cargo cannot be started.
TargetsProbe start_targets_probe(const TestRunBase& base);

/// For each of `binaries`, in order: its own target selector (`--lib`,
/// `--test NAME`, ...) where that target is the only one of its kind and
/// name among all targets of the call's packages, built or not; empty
/// otherwise. Empty for all when cargo failed or its answer cannot be read,
/// so launches keep the call's own selection. Fails only when the call's
/// budget (`base.budget`) runs out while cargo is still at it, or the call
/// is cancelled.
Result<std::vector<std::vector<std::string>>> alone_selections(
    TargetsProbe& probe, const TestRunBase& base, const std::vector<TestBinary>& binaries);

/// As `alone_selections`, from cargo's answer `metadata` and the call's
/// package selection `packages` ("--package" NAME, "--workspace", ...).
/// Where the call's packages cannot be told exactly, every package cargo
/// lists stands for them: a target alone in more packages is alone in fewer.
std::vector<std::vector<std::string>> alone_selections_in(std::string_view metadata,
                                                          const std::vector<std::string>& packages,
                                                          const std::vector<TestBinary>& binaries);

}  // namespace tarnwick
