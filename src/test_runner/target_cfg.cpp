#include "test_runner/target_cfg.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/quoted.h"
#include "test_runner/cfg_expr.h"

namespace tarnwick {
namespace {

/// The pieces of `text` between the `separator`s.
std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (size_t from = 0;;) {
    size_t end = text.find(separator, from);
    pieces.emplace_back(text.substr(from, end == std::string_view::npos ? end : end - from));
    if (end == std::string_view::npos) return pieces;
    from = end + 1;
  }
}

/// RUSTFLAGS as cargo splits it: at spaces, each word trimmed.
std::vector<std::string> split_rustflags(std::string_view text) {
  std::vector<std::string> flags;
  for (const std::string& word : split_at(text, ' ')) {
    if (!trim(word).empty()) flags.emplace_back(trim(word));
  }
  return flags;
}

/// The rustflags cargo passes to `target`'s binaries, in cargo's order:
/// CARGO_ENCODED_RUSTFLAGS, else RUSTFLAGS, else target.<name>.rustflags
/// with those of each `cfg(...)` table that holds under `cfg` (when known),
/// else build.rustflags.
Result<std::vector<std::string>> target_rustflags(const CargoView& view, const Target& target,
                                                  const std::vector<CfgEntry>* cfg) {
  if (auto encoded = env_value(view.env, "CARGO_ENCODED_RUSTFLAGS")) {
    if (encoded->empty()) return std::vector<std::string>{};
    return split_at(*encoded, '\x1f');
  }
  if (auto plain = env_value(view.env, "RUSTFLAGS")) return split_rustflags(*plain);
  auto flags = list_setting(view, {"target", target.name, "rustflags"},
                            target_variable(target.name, "RUSTFLAGS"));
  if (!flags) return flags.error();
  for (const std::string& key : view.settings.tables_setting("target", "rustflags")) {
    if (!cfg || !is_cfg_key(key)) continue;
    Result<bool> holds = cfg_matches(key, *cfg);
    if (!holds || !*holds) continue;
    auto words = view.settings.words({"target", key, "rustflags"});
    if (!words) return words.error();
    for (std::string& word : words_of(**words)) flags->push_back(std::move(word));
  }
  if (!flags->empty()) return flags;
  return list_setting(view, {"build", "rustflags"}, "CARGO_BUILD_RUSTFLAGS");
}

/// rustc with `args`, started as cargo starts it to learn about a target:
/// through the rustc wrapper, then the workspace wrapper, when set.
Result<std::string> run_wrapped_rustc(const CargoView& view, const std::vector<std::string>& args) {
  ChildCommand command = rustc_command(view.cwd, view.env, view.toolchain, args, view.rustc);
  for (auto [variable, setting] : {std::pair{"RUSTC_WORKSPACE_WRAPPER", "rustc-workspace-wrapper"},
                                   std::pair{"RUSTC_WRAPPER", "rustc-wrapper"}}) {
    auto wrapper = rustc_wrapper(view, variable, setting);
    if (!wrapper) return wrapper.error();
    if (!*wrapper) continue;
    command.args.insert(command.args.begin(), command.program);
    command.program = **wrapper;
  }
  return run_probe_step(std::move(command), view.budget, kRustcStep);
}

Result<std::vector<CfgEntry>> print_cfg(const CargoView& view, const Target& target,
                                        const std::vector<std::string>& rustflags) {
  std::vector<std::string> args = {"--print", "cfg", "--target", target.rustc_arg};
  args.insert(args.end(), rustflags.begin(), rustflags.end());
  auto printed = run_wrapped_rustc(view, args);
  if (!printed) return printed.error();
  return parse_rustc_cfg(*printed);
}

/// The target's cfg as cargo evaluates it: rustc asked with the target's
/// rustflags. Those can themselves hang on the cfg, so, as cargo does from
/// 1.66 on, it is asked once more when they change with it, and that answer
/// holds; an older cargo keeps the first answer.
Result<std::vector<CfgEntry>> target_cfg(const CargoView& view, const Target& target) {
  auto flags = target_rustflags(view, target, nullptr);
  if (!flags) return flags.error();
  auto cfg = print_cfg(view, target, *flags);
  if (!cfg) return cfg.error();
  if (!asks_cfg_again(view.cargo)) return cfg;
  auto again = target_rustflags(view, target, &*cfg);
  if (!again) return again.error();
  if (*again == *flags) return cfg;
  return print_cfg(view, target, *again);
}

}  // namespace

bool asks_cfg_again(const std::optional<CargoVersion>& cargo) {
  return !cargo || cargo->at_least(kCfgAskedWithCfgRustflags);
}

Result<std::optional<std::string>> cfg_runner_table(const CargoView& view, const Target& target) {
  std::vector<std::string> keys = view.settings.tables_setting("target", "runner");
  std::erase_if(keys, [](const std::string& key) { return !is_cfg_key(key); });
  if (keys.empty()) return std::optional<std::string>();
  auto cfg = target_cfg(view, target);
  if (!cfg) return cfg.error();
  std::vector<std::string> matches;
  for (const std::string& key : keys) {
    Result<bool> holds = cfg_matches(key, *cfg);
    if (holds && *holds) matches.push_back(key);
  }
  if (matches.empty()) return std::optional<std::string>();
  if (matches.size() > 1) {
    auto where = [&view](const std::string& key) {
      auto origin = view.settings.origin_of(runner_key(key), 0);
      return origin ? fmt::format("`{}` in {}", key, *origin) : fmt::format("`{}`", key);
    };
    return make_error(fmt::format(
        "several `target.'cfg(..)'.runner` settings match target {}, and cargo refuses to "
        "choose: {} and {}",
        target.name, where(matches[0]), where(matches[1])));
  }
  return std::optional<std::string>(std::move(matches[0]));
}

}  // namespace tarnwick
