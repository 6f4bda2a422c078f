#include "test_select/launch_targets.h"

#include <algorithm>

#include "base/json_text.h"
#include "exec/toolchain.h"

namespace tarnwick {
namespace {

/// The most of `cargo metadata --no-deps` read.
constexpr size_t kMetadataOutputCap = size_t{64} << 20;

/// cargo answers from the manifests alone; a longer wait is a cargo that is
/// stuck, and the launches then keep the call's selection. A call with a
/// budget waits no longer than what is left of it.
constexpr Duration kMetadataLimit{30, 0};

/// The value after `flag` in `args`, if the flag is there.
std::optional<std::string> value_after(const std::vector<std::string>& args,
                                       std::string_view flag) {
  auto at = std::find(args.begin(), args.end(), flag);
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  return *(at + 1);
}

/// One target as cargo lists it.
struct ListedTarget {
  TestTargetKind kind;
  std::string name;
};

struct ListedPackage {
  std::string id;
  std::string name;
  std::vector<ListedTarget> targets;
};

std::string string_member(const json& object, const char* key) {
  const json* member = find_member(object, key);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

/// The packages of cargo's answer; none when it cannot be read.
std::vector<ListedPackage> listed_packages(std::string_view metadata) {
  json root = json::parse(metadata, nullptr, false);
  const json* packages = root.is_object() ? find_member(root, "packages") : nullptr;
  if (!packages || !packages->is_array()) return {};
  std::vector<ListedPackage> listed;
  for (const json& package : *packages) {
    if (!package.is_object()) return {};
    ListedPackage entry{string_member(package, "id"), string_member(package, "name"), {}};
    const json* targets = find_member(package, "targets");
    if (entry.id.empty() || !targets || !targets->is_array()) return {};
    for (const json& target : *targets) {
      if (!target.is_object()) return {};
      const json* kinds = find_member(target, "kind");
      std::optional<TestTargetKind> kind = kinds ? target_kind_of(*kinds) : std::nullopt;
      if (kind) entry.targets.push_back({*kind, string_member(target, "name")});
    }
    listed.push_back(std::move(entry));
  }
  return listed;
}

/// The call's packages among those listed: the one `--package` names, else
/// all of them (a workspace's members, of which the call selects some).
/// None when the package named is not listed by that name.
std::vector<ListedPackage> selected_packages(std::vector<ListedPackage> listed,
                                             const std::vector<std::string>& packages) {
  bool workspace = std::find(packages.begin(), packages.end(), "--workspace") != packages.end();
  std::optional<std::string> named = value_after(packages, "--package");
  if (!named) named = value_after(packages, "-p");
  // With --workspace cargo selects every member whatever --package says.
  if (workspace || !named) return listed;
  std::erase_if(listed, [&](const ListedPackage& package) { return package.name != *named; });
  if (listed.size() != 1) listed.clear();
  return listed;
}

/// Whether cargo's selector for `binary` picks its target alone among
/// `packages`: `--lib` picks every package's library, whatever its name.
bool picked_alone(const TestBinary& binary, const std::vector<ListedPackage>& packages) {
  bool listed = std::any_of(packages.begin(), packages.end(), [&](const ListedPackage& package) {
    return package.id == binary.package_id;
  });
  if (!listed) return false;
  size_t picked = 0;
  for (const ListedPackage& package : packages)
    for (const ListedTarget& target : package.targets)
      picked += target.kind == binary.kind &&
                (binary.kind == TestTargetKind::Lib || target.name == binary.target);
  return picked == 1;
}

}  // namespace

TargetsProbe start_targets_probe(const TestRunBase& base) {
  std::vector<std::string> argv;
  if (base.toolchain) argv.push_back(*base.toolchain);
  argv.insert(argv.end(), {"metadata", "--no-deps", "--format-version", "1"});
  if (std::optional<std::string> manifest = value_after(base.build_flags, "--manifest-path"))
    argv.insert(argv.end(), {"--manifest-path", *manifest});
  ChildCommand command;
  command.program = resolve_toolchain_program("cargo", "CARGO").path;
  command.args = std::move(argv);
  command.env = build_child_env();
  command.cwd = base.cwd;
  TargetsProbe probe;
  // A workspace of many members says a lot even without its dependencies.
  auto started = start_call_probe(std::move(command), kMetadataOutputCap);
  if (started) probe.probe.emplace(std::move(*started));
  return probe;
}

Result<std::vector<std::vector<std::string>>> alone_selections(
    TargetsProbe& probe, const TestRunBase& base, const std::vector<TestBinary>& binaries) {
  std::vector<std::vector<std::string>> none(binaries.size());
  if (!probe.probe) return none;
  Result<CapturedOutput> answer = probe.probe->finish(base.budget.limit_for(kMetadataLimit));
  probe.probe.reset();
  if (!answer) {
    Error error = base.budget.failed(std::move(answer).error(), "metadata query", kMetadataLimit);
    if (is_error_kind<PhaseTimeoutError>(error) || is_error_kind<CancelledError>(error))
      return error;
    return none;
  }
  if (answer->exit_code != 0) return none;
  return alone_selections_in(answer->stdout_text, base.packages, binaries);
}

std::vector<std::vector<std::string>> alone_selections_in(std::string_view metadata,
                                                          const std::vector<std::string>& packages,
                                                          const std::vector<TestBinary>& binaries) {
  std::vector<ListedPackage> selected = selected_packages(listed_packages(metadata), packages);
  std::vector<std::vector<std::string>> selections;
  selections.reserve(binaries.size());
  for (const TestBinary& binary : binaries)
    selections.push_back(picked_alone(binary, selected) ? cargo_target_selector(binary)
                                                        : std::vector<std::string>{});
  return selections;
}

}  // namespace tarnwick
