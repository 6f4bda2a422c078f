#pragma once
/// cargo's configuration as cargo itself reads it: the merged values of its
/// files from `cargo -Zunstable-options config get --format json`, and the
/// file each value came from, from the same query with `--show-origin`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace tarnwick {

/// A setting cargo takes as one string or as a list of strings.
using ConfigWords = std::variant<std::string, std::vector<std::string>>;

/// A setting's key, one part per table: {"target", "cfg(unix)", "runner"}.
using ConfigKey = std::vector<std::string>;

/// A setting's words: a string split at white space, as cargo splits a
/// runner or a list of flags given as one string.
std::vector<std::string> words_of(const ConfigWords& words);

/// Whether a runner's program is a relative path: it holds a slash but does
/// not start with one (a bare name is looked up on PATH).
bool is_relative_program(std::string_view program);

/// Whether a build target is a custom target's JSON file by a relative path.
bool is_relative_target_file(std::string_view target);

/// The values of cargo's configuration files, as cargo merged them. Its
/// environment variables are not among them: cargo's full dump leaves them out.
class CargoSettings {
 public:
  /// From the output of `config get --format json`. Fails when it is not a
  /// JSON object.
  static Result<CargoSettings> from_values(std::string_view values);

  /// Whether a runner, rustc, a rustc wrapper or a build target names a path
  /// relative to where it was set, so that its origin is needed.
  bool names_relative_paths() const;

  /// Takes the output of `config get --show-origin`, for `origin_of` and
  /// `root_of`.
  void set_origins(std::string origins) { origins_ = std::move(origins); }

  /// The setting at `key`: none when unset; an error naming the key when it
  /// is neither a string nor a list of strings.
  Result<std::optional<ConfigWords>> words(const ConfigKey& key) const;

  /// An entry of the `[env]` table, as cargo's files set it.
  struct EnvEntry {
    /// Set as a table (`value`, `force`, `relative`), whose value cargo
    /// resolves itself, rather than as a string.
    bool table = false;
    bool forced = false;
    std::string value;  // as written
  };
  /// The `[env]` entry for `name`, when the files set one.
  std::optional<EnvEntry> env_entry(const std::string& name) const;

  /// The names of the tables under `table` ("target") that set `leaf`
  /// ("runner"), in cargo's order (sorted by name).
  std::vector<std::string> tables_setting(std::string_view table, std::string_view leaf) const;

  /// Where element `index` of the setting at `key` (0 for a string) was
  /// set, as `read_origins` gives it; fails when cargo's origins do not
  /// name the element.
  Result<std::string> origin_of(const ConfigKey& key, size_t index) const;

  /// The folder a relative path in element `index` of the setting at `key`
  /// (0 for a string) starts from, as cargo takes it: two levels above the
  /// file that set it (the folder holding its `.cargo` folder), or `cwd`
  /// where no file did.
  Result<std::string> root_of(const ConfigKey& key, size_t index, const std::string& cwd) const;

 private:
  CargoSettings() = default;

  // Behind a pointer: moving a json object counts as a possible throw.
  std::unique_ptr<json> values_;
  std::string origins_;
};

/// The origin of each element of the setting at `key` (one for a string) in
/// `text`, cargo's `config get --show-origin` output: a file's path,
/// "environment variable `NAME`" or "--config cli option". Empty when the
/// text has no such key; lines not in cargo's form are passed over.
Result<std::vector<std::string>> read_origins(std::string_view text, const ConfigKey& key);

}  // namespace tarnwick
